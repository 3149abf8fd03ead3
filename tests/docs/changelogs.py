#!/usr/bin/env python3
"""The three change logs name the same releases: CHANGELOG.md's (## VERSION (DATE)), the Debian
changelog's (VERSION-1 and the date of its trailer line) and the AppStream metainfo's, the same
versions with the same dates, newest first, the newest the project's version.

    changelogs.py ROOT PROJECT_VERSION"""

import datetime
import email.utils
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

CHANGELOG = "CHANGELOG.md"
DEBIAN = "packaging/linux/changelog"
METAINFO = "packaging/linux/DetectPC2CorvaneConnection.metainfo.xml"

RELEASE_HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\s*$", re.M)
DEBIAN_ENTRY = re.compile(r"^\S+ \(([^)]+)\) [^;]+;", re.M)
DEBIAN_TRAILER = re.compile(r"^ -- .+?>  (.+)$", re.M)


def markdown_releases(text):
    return [(version, date) for version, date in RELEASE_HEADING.findall(text)]


def debian_releases(text):
    """(upstream version, date) of each entry; a version that is not VERSION-1 is kept whole, so
    that it matches nothing."""
    versions = DEBIAN_ENTRY.findall(text)
    dates = [email.utils.parsedate_to_datetime(d).astimezone(datetime.timezone.utc).date()
             for d in DEBIAN_TRAILER.findall(text)]
    if len(versions) != len(dates):
        raise ValueError(f"{len(versions)} entries but {len(dates)} trailer lines")
    return [(v[:-2] if v.endswith("-1") else v, d.isoformat()) for v, d in zip(versions, dates)]


def metainfo_releases(text):
    releases = ElementTree.fromstring(text).find("releases")
    found = [] if releases is None else releases.findall("release")
    return [(r.get("version"), r.get("date")) for r in found]


def disagreements(markdown, debian, metainfo, project_version):
    """What keeps the three lists (each newest first) from being one list whose newest release
    is the project's version; empty when they agree."""
    problems = []
    if not markdown:
        problems.append(f"{CHANGELOG} names no release")
    elif markdown[0][0] != project_version:
        problems.append(f"{CHANGELOG}'s newest release is {markdown[0][0]}, "
                        f"the project's version {project_version}")
    dates = [date for _, date in markdown]
    if dates != sorted(dates, reverse=True):
        problems.append(f"{CHANGELOG}'s releases are not newest first: {dates}")
    for name, releases in ((DEBIAN, debian), (METAINFO, metainfo)):
        if releases != markdown:
            problems.append(f"{name} names {releases}, {CHANGELOG} {markdown}")
    return problems


def main(argv):
    root = pathlib.Path(argv[1])
    read = lambda name: (root / name).read_text(encoding="utf-8")
    problems = disagreements(markdown_releases(read(CHANGELOG)), debian_releases(read(DEBIAN)),
                             metainfo_releases(read(METAINFO)), argv[2])
    for problem in problems:
        print(problem)
    if not problems:
        print(f"the change logs agree: {markdown_releases(read(CHANGELOG))}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Every relative link of the docs resolves: the file or folder it names exists, and its anchor
is a heading (or a {#id} label) of the Markdown file it leads to.

    markdown_links.py ROOT [FILE...]

FILEs are paths relative to ROOT; without them every .md file git tracks is read, but for the
fixture of broken links these tests keep. Links to other sites (https:, mailto:) are not
followed. Prints each broken link with its file and line; exits 1 when there is one."""

import pathlib
import sys
import urllib.parse

import markdown_text

# The deliberately broken links of the self-test.
FIXTURES = "tests/docs/fixtures/"


def broken_links(root, name):
    """(line, target, why) of each link of ROOT/name that does not resolve."""
    source = root / name
    text = source.read_text(encoding="utf-8")
    problems = []
    for line, target in markdown_text.links(text):
        if not target or urllib.parse.urlsplit(target).scheme:
            continue
        path_part, _, anchor = target.partition("#")
        path_part = urllib.parse.unquote(path_part)
        if not path_part:
            destination = source
        elif path_part.startswith("/"):  # GitHub reads these from the repository's root
            destination = root / path_part.lstrip("/")
        else:
            destination = source.parent / path_part
        if not destination.exists():
            kind = "folder" if path_part.endswith("/") else "file"
            problems.append((line, target, f"no such {kind}"))
            continue
        if not anchor:
            continue
        if destination.is_dir():
            destination = destination / "README.md"  # the page GitHub shows for a folder
        if destination.suffix != ".md" or not destination.is_file():
            continue  # an anchor into another kind of file (a line of code) is not ours to read
        if anchor not in markdown_text.anchors(destination.read_text(encoding="utf-8")):
            problems.append((line, target, "no such heading"))
    return problems


def main(argv):
    root = pathlib.Path(argv[1]).resolve()
    names = markdown_text.files_to_check(root, argv[2:])
    if len(argv) == 2:
        names = [n for n in names if not n.startswith(FIXTURES)]
    count = 0
    for name in names:
        for line, target, why in broken_links(root, name):
            print(f"{name}:{line}: ({target}): {why}")
            count += 1
    print(f"{len(names)} files read, {count} broken links")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

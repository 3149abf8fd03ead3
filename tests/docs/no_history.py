#!/usr/bin/env python3
"""The docs say how the programs behave, not how they behaved: no tracked Markdown file but
CHANGELOG.md holds one of a few phrases that tell history, which belongs there.

    no_history.py ROOT [FILE...]

A guard, not a proof: the list is short and catches the usual ways of telling what changed; a
history sentence worded otherwise passes. Code spans and fenced blocks are not read. Prints each
hit with its file and line; exits 1 when there is one."""

import pathlib
import re
import sys

import markdown_text

# Each phrase is chosen so that present-tense text does not use it: "no longer" is left out (a
# device that no longer answers is a present fact), and "used to" counts only before a verb of
# what a program did and without a form of "be" before it ("is used to wait" is the present).
HISTORY_PHRASES = [
    re.compile(r"\bBefore, "),
    re.compile(r"(?<!\bis )(?<!\bare )(?<!\bbe )(?<!\bwas )(?<!\bwere )(?<!\bbeen )"
               r"\bused to (?:be|do|have|hold|make|read|report|say|show|spin|take|try|wait|"
               r"write)\b", re.I),
    re.compile(r"\bpreviously\b", re.I),
    re.compile(r"\b(?:was|were) mended\b", re.I),
    re.compile(r"\bnow\b", re.I),
    re.compile(r"\bsince issue\b", re.I),
    re.compile(r"\bthis session\b", re.I),
    re.compile(r"\bin (?:earlier|older|former) (?:versions|releases|builds)\b", re.I),
]


def docs_files(root):
    """Every Markdown file git tracks but CHANGELOG.md, the history's place: the folder READMEs
    describe what is, as docs/ does."""
    names = markdown_text.files_to_check(root, [])
    return [n for n in names if n != "CHANGELOG.md"]


def history_hits(text):
    """(line, phrase) of each history phrase in the prose of text."""
    hits = []
    for number, line in enumerate(markdown_text.prose_lines(text), start=1):
        hits += [(number, m.group(0)) for p in HISTORY_PHRASES for m in p.finditer(line)]
    return hits


def main(argv):
    root = pathlib.Path(argv[1]).resolve()
    names = argv[2:] or docs_files(root)
    count = 0
    for name in names:
        for line, phrase in history_hits((root / name).read_text(encoding="utf-8")):
            print(f"{name}:{line}: '{phrase}': history belongs in CHANGELOG.md")
            count += 1
    print(f"{len(names)} files read, {count} history phrases")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

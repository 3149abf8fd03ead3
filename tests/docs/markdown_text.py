"""What the docs checks read of a Markdown file: its prose lines without code, its headings'
anchors, its links. Only what GitHub's Markdown does that our files use: fenced blocks (``` and
~~~), code spans, inline links and images, reference definitions, ATX and setext headings."""

import re
import subprocess
import sys
import unicodedata

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
# [text](target "title") and ![alt](target); the target may be <wrapped>.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)\s*$")
LABEL = re.compile(r"\s*\{#([A-Za-z0-9_.:-]+)\}\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")


def lines_outside_fences(text):
    """The file's lines with fenced blocks emptied; line numbers stay those of the file."""
    lines = text.split("\n")
    fence = None
    for number, line in enumerate(lines):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            lines[number] = ""
        elif fence is not None:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
            lines[number] = ""
    return lines


def prose_lines(text):
    """The file's lines with fenced blocks emptied and code spans blanked, so that neither their
    links nor their words count; line numbers stay those of the file."""
    # A code span may run over a line break: blank it over the whole text, keeping the breaks.
    joined = "\n".join(lines_outside_fences(text))
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), joined).split("\n")


def links(text):
    """(line number, target) of every link and image outside code, in file order."""
    found = []
    for number, line in enumerate(prose_lines(text), start=1):
        definition = REFERENCE_DEFINITION.match(line)
        targets = [definition.group(1)] if definition else []
        targets += [m.group(1) for m in INLINE_LINK.finditer(line)]
        found += [(number, t[1:-1] if t.startswith("<") else t) for t in targets]
    return found


def slug(heading):
    """GitHub's anchor of a heading: its text without markup, lower case, every character but
    letters, digits, '_', '-' and spaces dropped, spaces turned into '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link reads as its text
    text = re.sub(r"<[^>]+>", "", text)
    text = text.replace("`", "").replace("*", "").lower()
    kept = "".join(c for c in text if c in " -_" or unicodedata.category(c)[0] in "LMN")
    return kept.replace(" ", "-")


def anchors(text):
    """Every anchor a link into this file may name: each heading's slug (a repeated one with -1,
    -2, ... as GitHub numbers them), a Doxygen label {#id} and an HTML anchor <a id="...">."""
    seen = {}
    result = set()
    lines = lines_outside_fences(text)  # a heading's code spans are part of its text
    for number, line in enumerate(lines):
        heading = None
        atx = ATX_HEADING.match(line)
        if atx:
            heading = atx.group(2)
        elif number > 0 and lines[number - 1].strip() and SETEXT_UNDERLINE.match(line):
            if not lines[number - 1].lstrip().startswith(("-", "*", "|", ">")):
                heading = lines[number - 1].strip()
        result.update(HTML_ANCHOR.findall(line))
        if heading is None:
            continue
        # Doxygen names a heading by its label; GitHub shows the label as text of the heading.
        label = LABEL.search(heading)
        if label:
            result.add(label.group(1))
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def tracked_markdown(root):
    """The .md files git tracks under root, or None where root is no git checkout."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", "*.md"],
                                check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return sorted(name for name in listed.split("\0") if name)


def files_to_check(root, given):
    """The files named on the command line, else every tracked .md file; exits 77 (skipped)
    where there is no git checkout to ask."""
    if given:
        return given
    names = tracked_markdown(root)
    if names is None:
        print(f"skipped: {root} is no git checkout, so its tracked files are unknown")
        sys.exit(77)
    return names

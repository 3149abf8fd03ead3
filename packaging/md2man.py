#!/usr/bin/env python3
"""Turns the Markdown of docs/ into a manual page (man(7) roff).

    md2man.py [-o FILE] VERSION MAIN.md [APPENDED.md...]

MAIN.md gives the page: its first line "# name — summary" becomes the title and the NAME
section, its "##" headings the sections. Each APPENDED.md loses its "#" title and its lead (the
text before its first "##") and adds its "##" sections after those of MAIN.md, but before its
SEE ALSO, which stays last. The page goes to standard output, or to FILE with -o.

Only a small part of Markdown is known here: headings "##" and "###", paragraphs, one level of
"- " bullets, fenced code blocks, two-column tables (each row a tagged paragraph, its first cell
the tag), images on a line of their own (left out), and inline code, **bold**, *italic*, links
and <https://...>. Anything else is refused with its file and line, rather than converted into
something that reads differently in the page than on GitHub.
"""

import argparse
import re
import sys


class MarkdownError(Exception):
    """A construct the converter refuses, at FILE:LINE."""

    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: {message}")


# Characters beyond ASCII that have a groff name; any other is refused, so that no page depends
# on the reader's locale or shows a glyph groff cannot draw.
GROFF_NAMES = {
    "\u2014": r"\(em",  # em dash
    "\u2013": r"\(en",  # en dash
    "\u2018": r"\(oq",
    "\u2019": r"\(cq",
    "\u201c": r"\(lq",
    "\u201d": r"\(rq",
    "\u2026": r"\&.\|.\|.",  # ellipsis: the dots kept apart as typeset
    "\u00a0": r"\~",  # no-break space
    "\u2192": r"\(->",
    "\u2190": r"\(<-",
    "\u00d7": r"\(mu",
    "\u00b0": r"\(de",
    "\u00b5": r"\(mc",
    "\u00b1": r"\(+-",
    "\u2264": r"\(<=",
    "\u2265": r"\(>=",
    "\u2260": r"\(!=",
    "\u00e9": r"\('e",
    "\u00e8": r"\(`e",
    "\u00e0": r"\(`a",
    "\u00e4": r"\(:a",
    "\u00f6": r"\(:o",
    "\u00fc": r"\(:u",
    "\u00c7": r"\(,C",
    "\u00e7": r"\(,c",
    "\u00f1": r"\(~n",
    "\u20ac": r"\(Eu",
    "\u00c4": r"\(:A",
    "\u00d6": r"\(:O",
    "\u00dc": r"\(:U",
    "\u00df": r"\(ss",
    "\u00a9": r"\(co",
}

# What a backslash may escape in Markdown (then the character stands for itself).
MARKDOWN_PUNCTUATION = set("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")

# An option name in running text (-v, --port): its hyphens become minus signs, as in code.
OPTION = re.compile(r"--?[A-Za-z][A-Za-z0-9_-]*|--(?![A-Za-z0-9_-])")
AUTOLINK = re.compile(r"<((?:https?|ftp|mailto):[^\s<>]+)>")
ENTITY = re.compile(r"&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);")
LINK = re.compile(r"\[([^\]]*)\]\(([^()\s]*)\)")


def _char(ch, where):
    """One character of text as roff: backslash and non-ASCII escaped."""
    if ch == "\\":
        return r"\e"
    if ch in GROFF_NAMES:
        return GROFF_NAMES[ch]
    if ord(ch) > 126 or (ord(ch) < 32 and ch not in "\t\n"):
        where.fail(f"the character U+{ord(ch):04X} has no groff name here (add it to "
                   "GROFF_NAMES in md2man.py, or write it in ASCII)")
    return ch


def code(text, where):
    """Text shown as typed (code, option names): every hyphen a minus sign."""
    return "".join(r"\-" if ch == "-" else _char(ch, where) for ch in text)


class Where:
    """The place being converted, for the refusals."""

    def __init__(self, path, line):
        self.path, self.line = path, line

    def fail(self, message):
        raise MarkdownError(self.path, self.line, message)


def inline(text, where, fonts=True, upper=False):
    """A line's Markdown inline markup as roff. fonts=False inside bold and italic, whose font
    roff cannot nest another in; upper=True for section headings (text, not code, upper-cased).
    """
    out = []
    i = 0
    while i < len(text):
        ch = text[i]
        rest = text[i:]
        here = Where(where.path, where.line + text.count("\n", 0, i))  # for a refusal
        if ch == "\\" and i + 1 < len(text) and text[i + 1] in MARKDOWN_PUNCTUATION:
            out.append(_char(text[i + 1], here))
            i += 2
        elif ch == "\\" and text[i + 1:i + 2] in ("", "\n"):
            here.fail("a line ending in a backslash is a line break on GitHub; "
                       "the subset has none")
        elif ch == "`":
            ticks = len(rest) - len(rest.lstrip("`"))
            end = text.find("`" * ticks, i + ticks)
            while end != -1 and text[end + ticks:end + ticks + 1] == "`":
                end = text.find("`" * ticks, end + ticks + 1)
            if end == -1:
                here.fail("an inline code span without its closing backtick")
            content = text[i + ticks:end]
            if content.startswith(" ") and content.endswith(" ") and content.strip():
                content = content[1:-1]
            shown = code(content, here)
            out.append(rf"\fB{shown}\fR" if fonts else shown)
            i = end + ticks
        elif rest.startswith("**"):
            end = text.find("**", i + 2)
            if end == -1 or end == i + 2:
                here.fail("a ** without its closing **")
            shown = inline(text[i + 2:end], here, fonts=False, upper=upper)
            out.append(rf"\fB{shown}\fR" if fonts else shown)
            i = end + 2
        elif (ch == "*" and i + 1 < len(text) and not text[i + 1].isspace()
              and (i == 0 or not text[i - 1].isalnum())):
            end = i + 1
            while True:
                end = text.find("*", end)
                if end == -1 or not text[end - 1].isspace():
                    break
                end += 1
            if end == -1:
                out.append("*")  # a lone asterisk, as GitHub shows it
                i += 1
                continue
            shown = inline(text[i + 1:end], here, fonts=False, upper=upper)
            out.append(rf"\fI{shown}\fR" if fonts else shown)
            i = end + 1
        elif re.match(r"_(?=\S)", rest) and (i == 0 or not text[i - 1].isalnum()) and \
                re.match(r"_\S(?:.*?\S)?_(?![A-Za-z0-9])", rest):
            here.fail("_emphasis_: write *italic* (or put the name in backticks)")
        elif rest.startswith("!["):
            here.fail("an image inside text: put it on a line of its own")
        elif rest.startswith("[^"):
            here.fail("a footnote: the subset has none")
        elif ch == "[" and LINK.match(rest):
            match = LINK.match(rest)
            out.append(inline(match.group(1), here, fonts=fonts, upper=upper))
            i += match.end()
        elif ch == "<" and AUTOLINK.match(rest):
            match = AUTOLINK.match(rest)
            out.append(code(match.group(1), here))
            i += match.end()
        elif ch == "<" and re.match(r"</?[A-Za-z!?]", rest):
            here.fail("raw HTML (or a <placeholder> outside backticks, which GitHub hides)")
        elif ch == "&" and ENTITY.match(rest):
            here.fail(f"the HTML entity {ENTITY.match(rest).group(0)}: write the character")
        elif ch == "-" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "-_")) and \
                OPTION.match(rest):
            name = OPTION.match(rest).group(0)
            out.append(code(name, here))
            i += len(name)
        else:
            out.append(_char(ch.upper() if upper and ch.isascii() else ch, here))
            i += 1
    return "".join(out)


def heading_argument(text, where, upper):
    """A heading's text as the one argument of .SH or .SS."""
    shown = inline(text, where, fonts=False, upper=upper).replace('"', r"\(dq")
    return f'"{shown}"' if " " in shown else shown


def guard(line):
    """A text line that roff would read as a request is given a zero-width start."""
    return r"\&" + line if line.startswith((".", "'")) else line


def split_row(line, where):
    """The cells of a table row; | inside a cell is written \\| (as GitHub wants it)."""
    body = line.strip()
    if not body.startswith("|") or not body.endswith("|") or body.endswith("\\|"):
        where.fail("a table row must start and end with |")
    cells = re.split(r"(?<!\\)\|", body[1:-1])
    return [cell.strip().replace("\\|", "|") for cell in cells]


SEPARATOR = re.compile(r"^:?-+:?$")
BULLET = re.compile(r"^- (.*)$")


class Page:
    """The roff of one page, built from one or more Markdown files."""

    def __init__(self, version):
        self.version = version
        self.lines = []
        self.sections = 0  # of the file being read

    def emit(self, *lines):
        self.lines.extend(lines)

    def new_paragraph(self):
        """.PP, but not right under a heading, which begins a paragraph itself."""
        if not self.lines[-1].startswith((".SH", ".SS")):
            self.emit(".PP")

    def text(self, lines, where):
        """Lines of filled text: their markup converted as one run, so that a span may go on
        to the next line, and written back line by line."""
        joined = "\n".join(line.strip() for line in lines)
        for line in inline(joined, where).split("\n"):
            self.emit(guard(line))

    def add(self, path, source, first):
        lines = source.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if not lines or not lines[0].startswith("# "):
            Where(path, 1).fail('line 1 must be the title, "# ..."')
        self.sections = 0
        if first:
            self.title(lines[0][2:].strip(), Where(path, 1))
            self.body(path, lines, 1)
            return
        # An appended file's lead (what comes before its first "##") introduces that file as a
        # page of its own, as its title does: both are left out, the lead checked all the same.
        sections = [n for n, line in enumerate(lines) if line.startswith("## ")] + [len(lines)]
        lead = Page(self.version)
        lead.lines, lead.sections = [".SH LEAD"], 1
        lead.body(path, lines[:sections[0]], 1)
        self.body(path, lines, sections[0])

    def title(self, text, where):
        name, dash, summary = text.partition(" \u2014 ")
        if not dash or not name.strip() or not summary.strip() or " " in name.strip():
            where.fail('the first line of a page must be "# name \u2014 summary" '
                       "(the name, an em dash, the summary)")
        name = name.strip()
        self.emit(f'.TH {name.upper()} 1 "" "corvane-detector {self.version}" "User Commands"',
                  ".SH NAME", f"{code(name, where)} \\- {inline(summary.strip(), where)}")

    def body(self, path, lines, n):
        """The blocks of lines from lines[n] on."""
        while n < len(lines):
            line = lines[n]
            where = Where(path, n + 1)
            if line.rstrip() != line:
                where.fail("trailing white space (two spaces are a line break on GitHub)")
            if "\t" in line:
                where.fail("a tab: indent with spaces")
            if not line:
                n += 1
                continue
            if line.startswith("#"):
                n = self.heading(line, where, n)
                continue
            if re.fullmatch(r"!\[[^\]]*\]\([^()\s]+\)", line):
                n += 1  # a picture: the page has none
                continue
            if self.sections == 0:
                where.fail('text before the first "##" section has no place in the page')
            if line.startswith("```"):
                n = self.fence(path, lines, n)
            elif line.startswith("|"):
                n = self.table(path, lines, n)
            elif BULLET.match(line):
                n = self.bullets(path, lines, n)
            else:
                n = self.paragraph(path, lines, n)

    def heading(self, line, where, n):
        match = re.fullmatch(r"(#+) (\S.*)", line)
        if not match:
            where.fail('a heading is "## Text" or "### Text"')
        level, text = len(match.group(1)), match.group(2)
        if level == 1:
            where.fail('a second "#" title: sections are "##"')
        if level > 3:
            where.fail('headings deeper than "###" have no place in a manual page')
        if level == 2:
            self.sections += 1
            self.emit(".SH " + heading_argument(text, where, upper=True))
        else:
            if self.sections == 0:
                where.fail('a "###" subsection before the first "##" section')
            self.emit(".SS " + heading_argument(text, where, upper=False))
        return n + 1

    def refuse_block(self, line, where):
        """The block-level Markdown outside the subset, seen where a paragraph would go on."""
        stripped = line.lstrip()
        if line.startswith("    "):
            where.fail("indented text: code goes in a fenced block (```), a bullet's "
                       "continuation is indented two spaces")
        if re.match(r"[-*+] ", stripped):
            if line != stripped:
                where.fail("a nested list: the subset has one level of bullets")
            if stripped[0] != "-":
                where.fail('a bullet is written "- item"')
        if re.match(r"[0-9]+[.)] ", stripped):
            where.fail("a numbered list: the subset has bullets only")
        if stripped.startswith(">"):
            where.fail("a block quote: the subset has none")
        if re.fullmatch(r"(?:-[ ]*){3,}|(?:=[ ]*){3,}|(?:\*[ ]*){3,}|(?:_[ ]*){3,}", stripped):
            where.fail("a rule or an underlined heading: headings are written with #")
        if re.match(r"\[[^\]]+\]:", stripped):
            where.fail("a reference definition: write links as [text](target)")
        if stripped.startswith("<") and not AUTOLINK.match(stripped):
            where.fail("raw HTML: the subset has none")

    def paragraph(self, path, lines, n):
        start = n
        block = []
        while n < len(lines) and lines[n].strip():
            line = lines[n]
            where = Where(path, n + 1)
            if n > start and line.startswith("|"):
                where.fail("a table follows a blank line")
            if n > start and (line.startswith(("#", "```")) or BULLET.match(line)):
                break
            if line.rstrip() != line:
                where.fail("trailing white space (two spaces are a line break on GitHub)")
            self.refuse_block(line, where)
            if line.startswith(" ") and n == start:
                where.fail("a paragraph starts at the margin")
            block.append(line)
            n += 1
        self.new_paragraph()
        self.text(block, Where(path, start + 1))
        return n

    def bullets(self, path, lines, n):
        while n < len(lines):
            match = BULLET.match(lines[n])
            if not match:
                if lines[n] == "" and n + 1 < len(lines) and BULLET.match(lines[n + 1]):
                    n += 1  # a blank line between two items: the same list
                    continue
                if lines[n] == "" and n + 1 < len(lines) and lines[n + 1].startswith(" "):
                    Where(path, n + 2).fail("a second paragraph in a list item: "
                                            "the subset has one per item")
                break
            start = n
            item = [match.group(1)]
            n += 1
            while n < len(lines) and lines[n].startswith("  ") and lines[n].strip():
                where = Where(path, n + 1)
                if lines[n].rstrip() != lines[n]:
                    where.fail("trailing white space (two spaces are a line break on GitHub)")
                if lines[n].startswith("   "):
                    self.refuse_block(lines[n], where)
                    where.fail("a bullet's continuation is indented two spaces, no more")
                self.refuse_block(lines[n], where)
                item.append(lines[n])
                n += 1
            if n < len(lines) and lines[n].strip() and not BULLET.match(lines[n]):
                Where(path, n + 1).fail("a list item's next line is indented two spaces "
                                        "(or a blank line ends the list)")
            if re.match(r"[-*+] ", item[0]):
                Where(path, start + 1).fail("a nested list: the subset has one level of bullets")
            self.refuse_block(item[0], Where(path, start + 1))
            self.emit(r".IP \(bu 2")
            self.text(item, Where(path, start + 1))
        return n

    def fence(self, path, lines, n):
        opening = Where(path, n + 1)
        if not re.fullmatch(r"```[A-Za-z0-9_+-]*", lines[n]):
            opening.fail('a code block opens with ``` or ```sh (a language name, nothing more)')
        n += 1
        block = []
        while n < len(lines) and lines[n] != "```":
            if lines[n].startswith("```"):
                Where(path, n + 1).fail("a code block closes with ``` alone")
            block.append((n, lines[n]))
            n += 1
        if n == len(lines):
            opening.fail("a code block without its closing ```")
        self.new_paragraph()
        self.emit(".RS", ".nf")
        for number, line in block:
            # An empty line kept as a line of the block, not as roff's blank-line request.
            self.emit(guard(code(line, Where(path, number + 1))) if line else r"\&")
        self.emit(".fi", ".RE")
        return n + 1

    def table(self, path, lines, n):
        header = split_row(lines[n], Where(path, n + 1))
        if len(header) != 2:
            Where(path, n + 1).fail(f"a table of {len(header)} columns: the subset has two "
                                    "(the first cell the tag, the second its text)")
        if n + 1 >= len(lines) or not all(SEPARATOR.match(cell) for cell in
                                          split_row(lines[n + 1], Where(path, n + 2))):
            Where(path, n + 2).fail("a table's second line is its separator, |---|---|")
        if len(split_row(lines[n + 1], Where(path, n + 2))) != 2:
            Where(path, n + 2).fail("the separator must have the header's two columns")
        n += 2
        while n < len(lines) and lines[n].startswith("|"):
            where = Where(path, n + 1)
            cells = split_row(lines[n], where)
            if len(cells) != 2:
                where.fail(f"a row of {len(cells)} cells in a table of two columns")
            if not all(cells):
                where.fail("an empty table cell")
            self.emit(".TP", guard(inline(cells[0], where)), guard(inline(cells[1], where)))
            n += 1
        if n < len(lines) and lines[n].strip():
            Where(path, n + 1).fail("a blank line must follow a table")
        return n


def convert(version, sources):
    """sources: (path, text) pairs, the main file first. Returns the page's roff."""
    page = Page(version)
    for index, (path, text) in enumerate(sources):
        page.add(path, text, first=index == 0)
    lines = page.lines
    # SEE ALSO stays the page's last section, after those of the appended files.
    if '.SH "SEE ALSO"' in lines:
        start = lines.index('.SH "SEE ALSO"')
        end = next((n for n in range(start + 1, len(lines)) if lines[n].startswith(".SH ")),
                   len(lines))
        lines = lines[:start] + lines[end:] + lines[start:end]
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Markdown of docs/ to a manual page.")
    parser.add_argument("-o", "--output", help="the page's file (default: standard output)")
    parser.add_argument("version", help="the version the page names")
    parser.add_argument("main", help="the page's Markdown: title, NAME, the first sections")
    parser.add_argument("appended", nargs="*", help="Markdown whose sections are added")
    args = parser.parse_args(argv)
    sources = []
    for path in [args.main] + args.appended:
        try:
            with open(path, encoding="utf-8") as file:
                sources.append((path, file.read()))
        except (OSError, UnicodeDecodeError) as error:
            print(f"md2man.py: {path}: {error}", file=sys.stderr)
            return 1
    try:
        page = convert(args.version, sources)
    except MarkdownError as error:
        print(f"md2man.py: {error}", file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="ascii", newline="\n") as file:
            file.write(page)
    else:
        sys.stdout.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""packaging/md2man.py on small pages: the roff each construct of the subset gives, and the
file and line of each construct it refuses.

    md2man_test.py MD2MAN.py
"""

import importlib
import os
import subprocess
import sys
import tempfile
import unittest

if len(sys.argv) < 2:
    sys.exit(__doc__)
MD2MAN = sys.argv.pop(1)  # the rest are unittest's arguments

# Every case's Markdown follows this start: the title and a first section, four lines.
START = "# prog \u2014 does a thing\n\n## Description\n\n"
START_LINES = 4
START_ROFF = [
    '.TH PROG 1 "" "corvane-detector 9.8.7" "User Commands"',
    ".SH NAME",
    r"prog \- does a thing",
    ".SH DESCRIPTION",
]

# Markdown after START, and the roff it gives after START_ROFF.
ACCEPTED = [
    ("paragraphs keep their lines",
     "Two lines\nof text.\n\nA second.",
     ["Two lines", "of text.", ".PP", "A second."]),
    ("a section is upper-cased, its code is not",
     "## The `--json` output\n\nText.",
     ['.SH "THE \\-\\-json OUTPUT"', "Text."]),
    ("a subsection keeps its case",
     "### Port box text\n\nText.",
     ['.SS "Port box text"', "Text."]),
    ("bullets, a continuation line indented two spaces",
     "- one\n  more of one\n- two\n\n- three, after a blank line",
     [r".IP \(bu 2", "one", "more of one", r".IP \(bu 2", "two",
      r".IP \(bu 2", "three, after a blank line"]),
    ("a fenced block as typed: minus signs, backslashes, a line starting with a dot",
     "```sh\nls -l C:\\dir\n.hidden\n\n  indented\n```",
     [".RS", ".nf", r"ls \-l C:\edir", r"\&.hidden", r"\&", r"  indented", ".fi", ".RE"]),
    ("a fenced block after text is a paragraph of its own",
     "Run:\n\n```\nprog\n```",
     ["Run:", ".PP", ".RS", ".nf", "prog", ".fi", ".RE"]),
    ("a two-column table: each row a tagged paragraph, the header left out",
     "| Option | What it does |\n|---|---|\n| `-p TEXT`, `--port TEXT` | try `TEXT` |\n"
     "| `--` | end the options |",
     [".TP", r"\fB\-p TEXT\fR, \fB\-\-port TEXT\fR", r"try \fBTEXT\fR",
      ".TP", r"\fB\-\-\fR", "end the options"]),
    ("a table's aligned separator, and | written \\| in a cell",
     "| Status | Meaning |\n|:--|--:|\n| 0 | found \\| listed |",
     [".TP", "0", "found | listed"]),
    ("a table, then a paragraph",
     "| A | B |\n|---|---|\n| a | b |\n\nAfter.",
     [".TP", "a", "b", ".PP", "After."]),
    ("an image is left out",
     "![The window](window-linux.png)\n\nText.",
     ["Text."]),
    ("bold, italic, and code inside bold in bold",
     "**bold** and *italic* and **with `code`**",
     [r"\fBbold\fR and \fIitalic\fR and \fBwith code\fR"]),
    ("code spans: double backticks, spaces inside kept but the outer pair",
     "`` a`b `` and ` spaced `",
     [r"\fBa`b\fR and \fBspaced\fR"]),
    ("a span goes on to the next line",
     "see `--port\nTEXT` here",
     [r"see \fB\-\-port", r"TEXT\fR here"]),
    ("a link gives its text, an autolink its address",
     "see [the `--json` schema](ports.md#schema) at <https://example.com/a-b>",
     [r"see the \fB\-\-json\fR schema at https://example.com/a\-b"]),
    ("option names in text as minus signs; words with a hyphen keep it",
     "with -v, --all or --; not RS-232 or by-id",
     [r"with \-v, \-\-all or \-\-; not RS-232 or by-id"]),
    ("backslashes: Markdown's escapes undone, a backslash shown as \\e",
     "C:\\dir and \\*stars\\* and `\\\\.\\COM12`",
     [r"C:\edir and *stars* and \fB\e\e.\eCOM12\fR"]),
    ("a line starting with a dot or a quote is not read as a request",
     "text\n.profile\n'quoted",
     ["text", r"\&.profile", r"\&'quoted"]),
    ("a lone asterisk stays one",
     "ttyUSB* and ttyACM* and 2 * 3",
     ["ttyUSB* and ttyACM* and 2 * 3"]),
    ("characters beyond ASCII by their groff names",
     "a \u2014 b \u201cc\u201d \u00c7OM5 \u20ac3",
     [r"a \(em b \(lqc\(rq \(,COM5 \(Eu3"]),
    ("a heading's double quote cannot end its argument",
     '## Say "hi"\n\nText.',
     [r'.SH "SAY \(dqHI\(dq"', "Text."]),
]

# Markdown after START, the line of the file it is refused at, and words of the reason.
REFUSED = [
    ("a table of three columns", "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |", 1, "3 columns"),
    ("a row of three cells", "| a | b |\n|---|---|\n| 1 | 2 |\n| 1 | 2 | 3 |", 4, "3 cells"),
    ("a table without its separator", "| a | b |\n| 1 | 2 |", 2, "separator"),
    ("an empty cell", "| a | b |\n|---|---|\n| 1 |  |", 3, "empty"),
    ("a table right after text", "text\n| a | b |", 2, "blank line"),
    ("a nested list", "- one\n  - two", 2, "nested list"),
    ("a nested list on the item's line", "- - two", 1, "nested list"),
    ("a list item's second paragraph", "- one\n\n  more", 3, "second paragraph"),
    ("a list item's unindented next line", "- one\nmore", 2, "indented two spaces"),
    ("a numbered list", "1. one", 1, "numbered list"),
    ("a bullet written with *", "* one", 1, '"- item"'),
    ("raw HTML", "text <br> more", 1, "raw HTML"),
    ("raw HTML on a paragraph's second line", "line one\nline <b>two</b>", 2, "raw HTML"),
    ("a block of raw HTML", "<div>\ntext\n</div>", 1, "raw HTML"),
    ("a placeholder outside backticks", "give <SECONDS>", 1, "placeholder"),
    ("an HTML entity", "a &amp; b", 1, "entity"),
    ("a heading deeper than ###", "#### Deep", 1, "deeper"),
    ("a second # title", "# Again", 1, "second"),
    ("a character without a groff name", "smile \U0001f642", 1, "U+1F642"),
    ("a line break by two trailing spaces", "hard  \nbreak", 1, "trailing white space"),
    ("a line break by a trailing backslash", "one\nhard\\\nbreak", 2, "backslash"),
    ("a code span without its end", "`open", 1, "closing backtick"),
    ("bold without its end", "**open", 1, "closing **"),
    ("_emphasis_", "an _emphasis_ here", 1, "*italic*"),
    ("a block quote", "> quoted", 1, "block quote"),
    ("an indented code block", "text\n\n    code", 3, "indented"),
    ("an underlined heading", "Title\n---", 2, "underlined heading"),
    ("a footnote", "text[^1]", 1, "footnote"),
    ("an image inside text", "see ![x](a.png) here", 1, "line of its own"),
    ("a reference definition", "[x]: https://example.com", 1, "reference"),
    ("a code block without its end", "text\n\n```\ncode", 3, "closing ```"),
    ("a code block with more than a language", "```sh title\ncode\n```", 1, "language"),
    ("a tab", "a\tb", 1, "tab"),
]


def load(path):
    """The converter as a module, imported from the folder it lies in (writing no bytecode
    into the source tree)."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    return importlib.import_module(os.path.splitext(os.path.basename(path))[0])


md2man = load(MD2MAN)


def convert(*sources):
    return md2man.convert("9.8.7", list(sources)).splitlines()


class Constructs(unittest.TestCase):
    def test_each_construct_gives_its_roff(self):
        for what, markdown, roff in ACCEPTED:
            with self.subTest(what):
                self.assertEqual(convert(("main.md", START + markdown + "\n")),
                                 START_ROFF + roff)

    def test_each_refused_construct_names_its_file_and_line(self):
        for what, markdown, line, reason in REFUSED:
            with self.subTest(what):
                with self.assertRaises(md2man.MarkdownError) as refusal:
                    convert(("main.md", START + markdown + "\n"))
                message = str(refusal.exception)
                self.assertTrue(message.startswith(f"main.md:{START_LINES + line}: "), message)
                self.assertIn(reason, message)


class Pages(unittest.TestCase):
    APPENDED = ("ports.md", "# Port names\n\nThis page says what a name leads to.\n\n"
                "## Permissions\n\nGroup `dialout`.\n")

    def test_appended_files_add_their_sections_without_title_or_lead(self):
        self.assertEqual(convert(("main.md", START + "Text.\n"), self.APPENDED),
                         START_ROFF + ["Text.", ".SH PERMISSIONS", r"Group \fBdialout\fR."])

    def test_see_also_stays_last(self):
        main = START + "Text.\n\n## See also\n\n`other`(1)\n\n## Bugs\n\nNone.\n"
        self.assertEqual(convert(("main.md", main), self.APPENDED),
                         START_ROFF + ["Text.", ".SH BUGS", "None.", ".SH PERMISSIONS",
                                       r"Group \fBdialout\fR.", '.SH "SEE ALSO"',
                                       r"\fBother\fR(1)"])

    def test_an_appended_file_lead_is_checked_all_the_same(self):
        with self.assertRaisesRegex(md2man.MarkdownError, r"^ports\.md:3: .*raw HTML"):
            convert(("main.md", START + "Text.\n"), ("ports.md", "# P\n\n<div>\n\n## S\n\nT.\n"))

    def test_the_main_file_has_nothing_before_its_first_section(self):
        with self.assertRaisesRegex(md2man.MarkdownError, r'^main\.md:3: text before the first'):
            convert(("main.md", "# prog \u2014 does a thing\n\nLead.\n\n## Description\n"))

    def test_the_main_file_title_is_name_em_dash_summary(self):
        for title in ["# prog: does a thing", "# prog - does a thing",
                      "# two words \u2014 summary", "# prog \u2014 ", "Description"]:
            with self.subTest(title):
                with self.assertRaisesRegex(md2man.MarkdownError, r"^main\.md:1: "):
                    convert(("main.md", title + "\n\n## Description\n\nText.\n"))


class CommandLine(unittest.TestCase):
    def run_md2man(self, *arguments):
        return subprocess.run([sys.executable, MD2MAN, *arguments], capture_output=True,
                              text=True, timeout=60)

    @staticmethod
    def write_main(folder, markdown):
        """main.md in folder: START, then markdown."""
        main = os.path.join(folder, "main.md")
        with open(main, "w", encoding="utf-8") as file:
            file.write(START + markdown)
        return main

    def test_the_page_to_a_file_and_to_stdout_alike(self):
        with tempfile.TemporaryDirectory() as folder:
            main = self.write_main(folder, "Text \u2014 more.\n")
            page = os.path.join(folder, "page.1")
            to_file = self.run_md2man("-o", page, "9.8.7", main)
            self.assertEqual((to_file.returncode, to_file.stdout, to_file.stderr), (0, "", ""))
            to_stdout = self.run_md2man("9.8.7", main)
            self.assertEqual(to_stdout.returncode, 0, to_stdout.stderr)
            with open(page, encoding="ascii") as file:
                self.assertEqual(file.read(), to_stdout.stdout)
            self.assertEqual(to_stdout.stdout.splitlines(), START_ROFF + [r"Text \(em more."])

    def test_a_refusal_is_one_line_with_file_and_line_and_status_1(self):
        with tempfile.TemporaryDirectory() as folder:
            main = self.write_main(folder, "| a | b | c |\n|---|---|---|\n")
            page = os.path.join(folder, "page.1")
            run = self.run_md2man("-o", page, "9.8.7", main)
            self.assertEqual(run.returncode, 1)
            self.assertRegex(run.stderr, rf"^md2man\.py: {main}:5: a table of 3 columns[^\n]*\n$")
            self.assertFalse(os.path.exists(page), "a refused page must not be written")

    def test_a_missing_file_is_named(self):
        run = self.run_md2man("9.8.7", "/nonexistent/main.md")
        self.assertEqual(run.returncode, 1)
        self.assertIn("/nonexistent/main.md", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

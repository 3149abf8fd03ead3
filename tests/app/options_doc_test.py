#!/usr/bin/env python3
"""The options a program's --help names are the options its documentation names.

    options_doc_test.py page PROGRAM MARKDOWN PAGE
        the first column of MARKDOWN's "## Options" table and the .TP tags of the OPTIONS
        section of the manual page PAGE (made from MARKDOWN) each name exactly the options
        PROGRAM --help names
    options_doc_test.py readme PROGRAM README
        README holds a table whose first column's cells are command lines of PROGRAM, and every
        option they use is one PROGRAM --help names
    options_doc_test.py text PROGRAM TEXT
        the option lines of the plain text TEXT (the Windows zip's README.txt: "    -p, --port
        TEXT   what it does") name exactly the options PROGRAM --help names

Prints what differs and exits 1 when they disagree.
"""

import os
import re
import subprocess
import sys

# An option's name where it is spelled out: -p, --port, or -- alone.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*|--)(?![\w-])")
CODE_SPAN = re.compile(r"`([^`]+)`")


def help_text(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, LC_ALL="C"))
    if run.returncode != 0:
        sys.exit(f"FAIL: {program} --help exited with {run.returncode}: {run.stderr}")
    return run.stdout


def help_options(text):
    """The options --help names: in its usage lines (up to the first blank line) and in the
    first column of its option lines ("  -p, --port TEXT  what it does"). Returns
    {name: takes_a_value} for the option lines' names, and the set of every name."""
    usage, _, rest = text.partition("\n\n")
    named = set(OPTION.findall(usage))
    described = {}
    for line in rest.splitlines():
        if not re.match(r"  -", line):
            continue
        column = re.split(r"\s{2,}", line.strip())[0]
        names = OPTION.findall(column)
        # What is left once the names and their commas are gone is the value they take.
        takes_value = bool(re.sub(r"[,\s]", "", OPTION.sub("", column)))
        for name in names:
            described[name] = takes_value
    if not described:
        sys.exit("FAIL: --help has no option lines (\"  -x, --long  text\")")
    return described, named | set(described)


def table_rows(lines):
    """The cells of each body row of each table in lines."""
    rows = []
    for n, line in enumerate(lines):
        if line.startswith("|") and n + 1 < len(lines) and re.match(r"\|\s*:?-", lines[n + 1]):
            for row in lines[n + 2:]:
                if not row.startswith("|"):
                    break
                cells = [cell.strip().replace("\\|", "|")
                         for cell in re.split(r"(?<!\\)\|", row.strip())[1:-1]]
                rows.append(cells)
    return rows


def section(path, heading, encoding):
    """The lines after the line heading ("## Options", ".SH OPTIONS") up to the next heading of
    its kind."""
    with open(path, encoding=encoding) as file:
        lines = file.read().splitlines()
    if heading not in lines:
        sys.exit(f"FAIL: {path} has no '{heading}' section")
    start = lines.index(heading) + 1
    kind = heading.split()[0] + " "
    end = next((n for n in range(start, len(lines)) if lines[n].startswith(kind)), len(lines))
    return lines[start:end]


def markdown_options(path):
    """The options the first column of the "## Options" table names, each cell at least one."""
    rows = table_rows(section(path, "## Options", "utf-8"))
    if not rows:
        sys.exit(f"FAIL: the '## Options' section of {path} holds no table")
    options = set()
    for cells in rows:
        names = {name for span in CODE_SPAN.findall(cells[0]) for name in OPTION.findall(span)}
        if not names:
            sys.exit(f"FAIL: {path}: the Options table's cell '{cells[0]}' names no option")
        options |= names
    return options


def roff_text(line):
    """A roff text line as it reads: fonts dropped, minus signs and backslashes as typed."""
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace(r"\-", "-").replace(r"\e", "\\").replace(r"\&", "")


def page_options(path):
    """The options the tags of the OPTIONS section's .TP paragraphs name."""
    lines = section(path, ".SH OPTIONS", "ascii")
    tags = [lines[n + 1] for n in range(len(lines) - 1) if lines[n] == ".TP"]
    return {name for tag in tags for name in OPTION.findall(roff_text(tag))}


def compare(what, found, wanted):
    """Prints how found differs from wanted; True when they are the same."""
    if found == wanted:
        print(f"ok    {what}: {' '.join(sorted(found))}")
        return True
    for name in sorted(wanted - found):
        print(f"FAIL  {what}: '{name}' is missing (--help names it)")
    for name in sorted(found - wanted):
        print(f"FAIL  {what}: '{name}' is named, but --help does not name it")
    return False


def command_line_options(words, described):
    """The options of one command line as the program reads them: grouped short options
    (-vj) apart, a value after a short option that takes one (-w60, -pCOM3) left out."""
    options = set()
    for word in words:
        if word in ("|", "||", "&&", ";"):
            break  # the next command of the line
        ends_subshell = ")" in word
        word = re.sub(r"[^\w-]+$", "", word)  # a closing quote or parenthesis
        if word == "--" or word.startswith("--"):
            options.add(word.split("=")[0])
        elif re.match(r"-[A-Za-z]", word):
            for letter in word[1:]:
                options.add("-" + letter)
                if described.get("-" + letter, False):
                    break  # the rest is its value
        if ends_subshell:
            break
    return options


def readme(program, path):
    name = os.path.basename(program)
    described, named = help_options(help_text(program))
    with open(path, encoding="utf-8") as file:
        rows = table_rows(file.read().splitlines())
    command_rows = [cells for cells in rows if cells[0].lstrip("`").startswith(name)]
    if not command_rows:
        print(f"FAIL  {path} has no table whose first column holds '{name} ...' command lines")
        return False
    used = set()
    for cells in command_rows:
        for span in CODE_SPAN.findall(cells[0]):
            words = span.split()
            # Each command line of the cell: the words after the program's name.
            for start in [n for n, word in enumerate(words) if word.endswith(name)]:
                used |= command_line_options(words[start + 1:], described)
    unknown = used - named
    for option in sorted(unknown):
        print(f"FAIL  {path}: the command-line table uses '{option}', which --help does not name")
    if not unknown:
        print(f"ok    {path}: the command-line table uses {' '.join(sorted(used))}, "
              "each one --help names")
    return not unknown


def text_options(path):
    """The options the first column of a plain text's indented option lines names."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    columns = [re.split(r"\s{2,}", line.strip())[0] for line in lines if re.match(r"\s+-", line)]
    return {name for column in columns for name in OPTION.findall(column)}


def text(program, path):
    _, named = help_options(help_text(program))
    return compare(f"{path}, its option lines", text_options(path), named)


def page(program, markdown, manual):
    _, named = help_options(help_text(program))
    documented = compare(f"{markdown}, the Options table", markdown_options(markdown), named)
    shown = compare(f"{manual}, the OPTIONS section", page_options(manual), named)
    return documented and shown


def main(argv):
    if len(argv) == 5 and argv[1] == "page":
        return 0 if page(*argv[2:]) else 1
    if len(argv) == 4 and argv[1] == "readme":
        return 0 if readme(*argv[2:]) else 1
    if len(argv) == 4 and argv[1] == "text":
        return 0 if text(*argv[2:]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

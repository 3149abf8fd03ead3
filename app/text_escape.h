// Text from outside the program (link targets, port box text, system messages) made safe to
// print: on a terminal line (--list, --verbose, error messages) and inside a JSON string
// (--json). Both walk the text as UTF-8 the same way; they differ only in how they write what
// they must not print as it is.
#pragma once

#include <string>
#include <string_view>

namespace text_escape {

// For a line of text: control characters (C0, DEL, C1) and bytes that are not UTF-8 are
// written as escapes (\n, \t, \r, \x1b, \u009b) and a backslash as \\, so the text can neither
// forge a line nor steer the terminal, and every line reads back as exactly one text (a C
// string's escapes). Everything else, non-ASCII letters included, stays as it is.
std::string ForLine(std::string_view text);

// The body of a JSON string (without its quotes): quote and backslash escaped, every control
// character as \n, \t... or \u00XX, bytes that are not UTF-8 as U+FFFD (JSON text must be
// UTF-8, and a byte that is not cannot be carried in it).
std::string ForJson(std::string_view text);

// ForJson between quotes.
std::string JsonString(std::string_view text);

}  // namespace text_escape

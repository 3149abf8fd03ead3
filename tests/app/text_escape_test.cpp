// The escaping of outside text for corvane-detect's lines and its JSON document.
#include "text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  // A std::string, not a char pointer, so that a row can carry a NUL byte, as the C0 row does.
  std::string text;
  std::string line;  // ForLine
  std::string json;  // ForJson
};

TEST(TextEscape, LinesAndJsonStrings) {
  const Case cases[] = {
      {"plain", "COM3 /dev/ttyUSB0", "COM3 /dev/ttyUSB0", "COM3 /dev/ttyUSB0"},
      {"line ends and tabs", "a\nb\r\tc", "a\\nb\\r\\tc", "a\\nb\\r\\tc"},
      {"other C0 controls", std::string("\x01\x1b[2J\b\f", 7) + std::string(1, '\0'),
       "\\x01\\x1b[2J\\x08\\x0c\\x00", "\\u0001\\u001b[2J\\b\\f\\u0000"},
      {"delete", "\x7f", "\\x7f", "\\u007f"},
      {"C1 control (CSI)", "\xc2\x9b", "\\u009b", "\\u009b"},
      {"quote and backslash", "\"C:\\x\"", "\"C:\\\\x\"", "\\\"C:\\\\x\\\""},
      // The four characters \x1b and the one ESC must not read alike.
      {"an escape's letters, not the escape", "\\x1b", "\\\\x1b", "\\\\x1b"},
      {"a backslash before a control", "\\\x1b", "\\\\\\x1b", "\\\\\\u001b"},
      {"letters beyond ASCII", "\xc3\x87OM5 \xe2\x82\xac \xf0\x9f\x94\x8c",
       "\xc3\x87OM5 \xe2\x82\xac \xf0\x9f\x94\x8c", "\xc3\x87OM5 \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"bytes that are not UTF-8", "\xff\x80", "\\xff\\x80", "\\ufffd\\ufffd"},
      {"a character cut short", "a\xe2\x82", "a\\xe2\\x82", "a\\ufffd\\ufffd"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf", "\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_escape::ForLine(c.text), c.line) << c.name;
    EXPECT_EQ(text_escape::ForJson(c.text), c.json) << c.name;
  }
  // ForJson adds no enclosing quotes; JsonString does, so the three characters a"b come out as
  // six.
  EXPECT_EQ(text_escape::JsonString("a\"b"), "\"a\\\"b\"");
}

}  // namespace

// The JSON writer of corvane-detect's documents: the two layouts, alone and nested, as the
// documents use them (a document of lines holding one-line members, and the other way round).
#include "json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using json::Layout;
using json::Writer;

// One row of the table: `write` makes its calls on a new Writer, and `text` is the exact document
// Finish must then return, final newline included; `name` only labels a mismatch.
struct Case {
  const char* name;
  std::function<void(Writer&)> write;
  std::string text;
};

TEST(JsonWriter, Layouts) {
  const Case cases[] = {
      {"an empty object on one line", [](Writer& w) { w.BeginObject().EndObject(); }, "{}\n"},
      {"an empty container of lines stays on its line",
       [](Writer& w) {
         // The array is laid out in lines too, but without members its brackets stay together.
         w.BeginObject(Layout::Lines).Key("a").BeginArray(Layout::Lines).EndArray().EndObject();
       },
       "{\n  \"a\": []\n}\n"},
      {"one line: members after a comma and a space",
       [](Writer& w) {
         w.BeginObject().Key("n").Number(-12).Key("t").Bool(true).Key("f").Bool(false);
         w.Key("z").Null().Key("s").BeginArray().String("x").String("y").EndArray().EndObject();
       },
       "{\"n\": -12, \"t\": true, \"f\": false, \"z\": null, \"s\": [\"x\", \"y\"]}\n"},
      {"lines: each member indented by its depth",
       [](Writer& w) {
         w.BeginObject(Layout::Lines).Key("a").Number(1).Key("list").BeginArray(Layout::Lines);
         // Two containers of lines are open here, so each object starts after 4 spaces, while its
         // own members share that line.
         w.BeginObject().Key("p").String("COM1").EndObject();
         w.BeginObject().Key("p").String("COM2").EndObject();
         // Closing the array drops back to 2 spaces, for its bracket and for "b".
         w.EndArray().Key("b").Number(2).EndObject();
       },
       "{\n  \"a\": 1,\n  \"list\": [\n    {\"p\": \"COM1\"},\n    {\"p\": \"COM2\"}\n  ],\n"
       "  \"b\": 2\n}\n"},
      {"lines inside a one-line object: indented by the containers of lines only",
       [](Writer& w) {
         // The outer object adds no depth: the array's member gets 2 spaces, not 4, and its
         // bracket none.
         w.BeginObject().Key("v").Number(1).Key("ports").BeginArray(Layout::Lines);
         w.BeginObject().Key("name").String("COM3").EndObject().EndArray().EndObject();
       },
       "{\"v\": 1, \"ports\": [\n  {\"name\": \"COM3\"}\n]}\n"},
      {"keys and strings escaped",
       [](Writer& w) { w.BeginObject().Key("a\"b").String("x\n\xff").EndObject(); },
       "{\"a\\\"b\": \"x\\n\\ufffd\"}\n"},
  };
  for (const Case& c : cases) {
    // A new writer per row keeps one document's state out of the next.
    Writer writer;
    c.write(writer);
    EXPECT_EQ(writer.Finish(), c.text) << c.name;
  }
}

}  // namespace

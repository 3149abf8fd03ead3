// A small writer of JSON text, in the layout of corvane-detect's documents: a container is
// written on one line ({"a": 1, "b": [2, 3]}) or with each member on a line of its own, indented
// by two spaces for each such container it stands in. Strings are escaped as text_escape.h
// escapes them for JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Layout { OneLine, Lines };

class Writer {
 public:
  Writer& BeginObject(Layout layout = Layout::OneLine);
  Writer& EndObject();
  Writer& BeginArray(Layout layout = Layout::OneLine);
  Writer& EndArray();

  // The name of the object member whose value is written next.
  Writer& Key(std::string_view name);

  // utf8 must be UTF-8 (a byte that is not becomes U+FFFD).
  Writer& String(std::string_view utf8);
  Writer& Number(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // The document with a line end after it; every container must have been closed.
  std::string Finish();

 private:
  struct Container {
    char close;
    Layout layout;
    bool empty = true;
  };

  void BeforeValue();  // the separator and line break in front of a member
  Writer& Open(char open, char close, Layout layout);
  Writer& Close(char close);
  int DepthOfLines() const;  // the containers written a member a line that are open

  std::vector<Container> open_;
  std::string text_;
  bool afterKey_ = false;
};

}  // namespace json

/*
 * Appends JSON to one string while a stack of open containers decides the separator and
 * indentation each member gets. Keys, values and opening brackets all pass through BeforeValue
 * before they write. Containers must be closed innermost first and a key must be followed by its
 * value, which the asserts check. Finish moves the text out, so it comes last.
 */
#include "json_writer.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "text_escape.h"

namespace json {

int Writer::DepthOfLines() const {
  return static_cast<int>(std::count_if(
      open_.begin(), open_.end(), [](const Container& c) { return c.layout == Layout::Lines; }));
}

void Writer::BeforeValue() {
  // A value after its key adds nothing here, since Key already wrote the comma and line break; the
  // exchange clears the flag for the next member.
  if (std::exchange(afterKey_, false) || open_.empty()) return;
  Container& container = open_.back();
  if (!container.empty) text_ += ',';
  if (container.layout == Layout::Lines) {
    // The container itself is already counted: a member of a Lines array inside a Lines object is
    // indented by 4.
    text_ += '\n' + std::string(static_cast<std::size_t>(2 * DepthOfLines()), ' ');
  } else if (!container.empty) {
    text_ += ' ';
  }
  container.empty = false;
}

Writer& Writer::Open(char open, char close, Layout layout) {
  BeforeValue();
  text_ += open;
  open_.push_back({close, layout});
  return *this;
}

Writer& Writer::Close(char close) {
  assert(!open_.empty() && open_.back().close == close && !afterKey_);
  const Container container = open_.back();
  // Popped before DepthOfLines counts, so the closing bracket is indented one level less than the
  // members.
  open_.pop_back();
  if (container.layout == Layout::Lines && !container.empty)
    text_ += '\n' + std::string(static_cast<std::size_t>(2 * DepthOfLines()), ' ');
  text_ += close;
  return *this;
}

Writer& Writer::BeginObject(Layout layout) { return Open('{', '}', layout); }
Writer& Writer::EndObject() { return Close('}'); }
Writer& Writer::BeginArray(Layout layout) { return Open('[', ']', layout); }
Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view name) {
  assert(!open_.empty() && open_.back().close == '}' && !afterKey_);
  BeforeValue();
  text_ += text_escape::JsonString(name) + ": ";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view utf8) {
  BeforeValue();
  text_ += text_escape::JsonString(utf8);
  return *this;
}

Writer& Writer::Number(std::int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

std::string Writer::Finish() {
  assert(open_.empty() && !afterKey_);
  return std::move(text_) + '\n';
}

}  // namespace json

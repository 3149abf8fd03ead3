// A program's stdout, with its failures kept: a result that could not be written is not
// a success (a full disk, a closed stdout, a reader that went away).
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Makes sure descriptors 0, 1 and 2 are open before the program opens anything: a port opened
// into a closed stdout's number would receive the program's output. A closed stdout is held by
// a descriptor that refuses writing, so writing the result fails as it should.
void ReserveStandardStreams();

class Output {
 public:
  // program names the program in the message that says the output was lost.
  explicit Output(std::string_view program = "corvane-detect") : program_(program) {}

  // Writes text as it is; after a failure writes nothing more.
  void Write(std::string_view text);
  // Writes text and a line end, and hands it to the system at once (a scan takes seconds).
  void Line(std::string_view text);

  // Hands everything to the system. When anything failed, says so on stderr and returns false.
  bool Finish();

 private:
  void Check(bool ok);

  std::string program_;
  int error_ = 0;  // errno of the first failure
};

// A line on stderr that says what a scan is doing, rewritten in place, for a user watching a
// terminal: a sequential scan can take many seconds without a word. It is written only when
// stderr is a terminal (a log or a pipe gets nothing) and is wiped before anything else is
// printed, so that it never mixes with a result or a message.
class ProgressLine {
 public:
  // wanted false (--quiet): never shown.
  explicit ProgressLine(bool wanted);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Replaces what the line says (text of our own: no escaping, shorter than a terminal line).
  void Show(std::string_view text);
  // Wipes the line, leaving the cursor at the start of an empty one.
  void Clear();

 private:
  bool shown_ = false;     // stderr is a terminal and the line is wanted
  std::size_t width_ = 0;  // the characters on the line now
};

}  // namespace cli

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

// A reader that went away (a closed pipe) makes a write fail with EPIPE instead of killing the
// program: the scan then ends in order, its ports closed as always, and the loss is reported.
void IgnoreBrokenPipe();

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
  // Whether something could not be written: nothing more will be, so the scan may as well end.
  bool Lost() const { return error_ != 0; }

 private:
  void Check(bool ok);

  std::string program_;
  int error_ = 0;  // errno of the first failure
};

}  // namespace cli

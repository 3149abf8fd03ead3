// The command line of the corvane-sim program.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulated_device.h"

namespace corvane_sim {

struct CommandLine {
  Options device;
  bool help = false;
  bool print_path = false;
  std::filesystem::path ready_file;
};

// A command line that cannot be used; what() says why, in one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// args: the arguments after the program's name. Options take their value as the next argument
// or after "=" (--mode=silent). Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string_view UsageText();

}  // namespace corvane_sim

// corvane-detect's command line: what each option asks for, and the words it is refused with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The longest --wait: a day. Longer than anyone waits at a machine for a plug, and a deadline
// that far keeps every wait well inside what the system's timers take.
inline constexpr double kMaxWaitSeconds = 24 * 60 * 60;

// The highest port --ports reaches: multi-port adapters and hubs put their ports past COM16.
inline constexpr unsigned kHighestPort = 256;

// COM<first> to COM<last>, for the automatic scan.
struct PortRange {
  unsigned first = 0;
  unsigned last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct Arguments {
  std::optional<std::string> port;
  std::optional<PortRange> ports;  // --ports FIRST-LAST; without it the window's COM1 to COM16
  bool verbose = false;
  bool list = false;
  bool help = false;
  bool version = false;
  bool parallel = false;
  bool json = false;
  bool quiet = false;                 // nothing on stdout: the exit status is the answer
  std::optional<double> waitSeconds;  // infinity: no limit
  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The arguments, or why they cannot be used (one line, outside text escaped as for a line).
struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::string complaint;
};
// Short options stand for long ones (kShortOptions in cli_arguments.cpp) and may be grouped:
// "-vj" is "--verbose --json"; "-pCOM3" and "-p COM3" are "--port COM3"; "-w5" is "--wait=5".
ParsedArguments ParseArguments(const std::vector<std::string_view>& args);

// "--wait=2.5": seconds, from 0 to kMaxWaitSeconds.
std::optional<double> ParseSeconds(std::string_view text);

extern const std::string_view kUsageText;

}  // namespace cli

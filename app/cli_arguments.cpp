#include "cli_arguments.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "text_escape.h"

namespace cli {

const std::string_view kUsageText =
    "Usage: corvane-detect [--port TEXT] [--verbose] [--parallel] [--wait[=SECONDS]] [--json]\n"
    "       corvane-detect --list [--json]\n"
    "       corvane-detect --help | --version\n"
    "Finds the serial port a Corvane device is attached to, as the detector's window does.\n"
    "\n"
    "  --port TEXT  try only the port that TEXT names, as typed into the window's port box\n"
    "               (\"COM3\"; the text after its first three characters is the number)\n"
    "  --verbose    before the result, one line per port tried saying what came of it,\n"
    "               e.g. COM1: no such port\n"
    "  --parallel   try every port at the same time, each with the window's probes and waits;\n"
    "               of the ports that answer, the lowest COM number is the result\n"
    "  --wait[=SECONDS]\n"
    "               when no port answers, watch for ports that appear and try each new one,\n"
    "               until one answers or SECONDS have passed (at most 86400, a day; default:\n"
    "               no limit; Ctrl+C ends)\n"
    "  --json       print one JSON document: every port tried, its outcome and time, the result\n"
    "  --list       list the COM names this machine resolves and the device each one opens;\n"
    "               no port is opened\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "  --           end of the options\n"
    "\n"
    "Without --port it tries COM1 to COM16. It prints \"Found Corvane at COMn.\" or \"Failed!\".\n"
    "A port the user may not open is named on stderr with its owner, group and mode, and what\n"
    "to do about it.\n"
    "Exit status: 0 found (and for --list, --help, --version), 1 not found, 2 unusable command\n"
    "line, 3 output that could not be written, 4 not found and a port refused for want of\n"
    "permission, 5 not found and a port not tried for lack of resources (too many open files).\n";

std::optional<double> ParseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(seconds >= 0 && seconds <= kMaxWaitSeconds))
    return std::nullopt;
  return seconds;
}

ParsedArguments ParseArguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  const auto refused = [](std::string complaint) {
    return ParsedArguments{std::nullopt, std::move(complaint)};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--version") {
      parsed.version = true;
    } else if (arg == "--") {
      // The end of the options; the program takes no other arguments.
      if (i + 1 == args.size()) break;
      return refused("takes no arguments but its options, not '" +
                     text_escape::ForLine(args[i + 1]) + "'");
    } else if (arg == "--verbose") {
      parsed.verbose = true;
    } else if (arg == "--list") {
      parsed.list = true;
    } else if (arg == "--parallel") {
      parsed.parallel = true;
    } else if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--wait") {
      parsed.waitSeconds = std::numeric_limits<double>::infinity();
    } else if (arg.starts_with("--wait=")) {
      parsed.waitSeconds = ParseSeconds(arg.substr(7));
      if (!parsed.waitSeconds)
        return refused("--wait needs a number of seconds from 0 to 86400, not '" +
                       text_escape::ForLine(arg.substr(7)) + "'");
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      if (parsed.port) return refused("--port given twice");
      if (arg == "--port") {
        if (i + 1 == args.size()) return refused("--port needs a value");
        parsed.port = std::string(args[++i]);
      } else {
        parsed.port = std::string(arg.substr(7));
      }
    } else {
      return refused("unknown argument '" + text_escape::ForLine(arg) + "'");
    }
  }
  if (parsed.list && !parsed.help && !parsed.version &&
      (parsed.port || parsed.verbose || parsed.parallel || parsed.waitSeconds))
    return refused("--list scans nothing; it takes no other option but --json");
  return {parsed, {}};
}

}  // namespace cli

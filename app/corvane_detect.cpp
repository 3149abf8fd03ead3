// corvane-detect: the detector's port scan from the command line, on the same window (built
// without a display).
//
//   corvane-detect               tries COM1 to COM16, as with "Auto-detect COM Port" ticked
//   corvane-detect --port TEXT   unticks it and puts TEXT into the port box first
//   corvane-detect --verbose     also says, port by port, what came of each attempt
//   corvane-detect --list        lists the COM names this machine resolves, and scans nothing
//
// Prints the status label's final text on a line of its own. Exit status: 0 when a Corvane was
// found (or --list, --help), 1 when not, 2 for a command line it cannot use.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "f_PC2CorvaneDector.h"
#include "port_report.h"
#include "vcl/forms.h"

namespace {

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "Usage: corvane-detect [--port TEXT] [--verbose]\n"
    "       corvane-detect --list\n"
    "Finds the serial port a Corvane device is attached to, as the detector's window does.\n"
    "\n"
    "  --port TEXT  try only the port that TEXT names, as typed into the window's port box\n"
    "               (\"COM3\"; the text after its first three characters is the number)\n"
    "  --verbose    before the result, one line per port tried saying what came of it,\n"
    "               e.g. COM1: no such port\n"
    "  --list       list the COM names this machine resolves and the device each one opens;\n"
    "               no port is opened\n"
    "  --help       show this text\n"
    "\n"
    "Without --port it tries COM1 to COM16. It prints \"Found Corvane at COMn.\" or \"Failed!\".\n"
    "Exit status: 0 found (and for --list, --help), 1 not found, 2 unusable command line.\n";

struct Arguments {
  std::optional<std::string> port;
  bool verbose = false;
  bool list = false;
  bool help = false;
};

// Returns nothing for a command line it cannot use, after saying why on stderr.
std::optional<Arguments> Parse(const std::vector<std::string_view>& args) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--verbose") {
      parsed.verbose = true;
    } else if (arg == "--list") {
      parsed.list = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      if (parsed.port) {
        std::fprintf(stderr, "corvane-detect: --port given twice\n");
        return std::nullopt;
      }
      if (arg == "--port") {
        if (i + 1 == args.size()) {
          std::fprintf(stderr, "corvane-detect: --port needs a value\n");
          return std::nullopt;
        }
        parsed.port = std::string(args[++i]);
      } else {
        parsed.port = std::string(arg.substr(7));
      }
    } else {
      std::fprintf(stderr, "corvane-detect: unknown argument '%.*s'\n",
                   static_cast<int>(arg.size()), arg.data());
      return std::nullopt;
    }
  }
  if (parsed.list && !parsed.help && (parsed.port || parsed.verbose)) {
    std::fprintf(stderr, "corvane-detect: --list scans nothing; it takes no other option\n");
    return std::nullopt;
  }
  return parsed;
}

int List() {
  const std::vector<port_report::ListedPort> ports = port_report::ListComPorts();
  for (const port_report::ListedPort& port : ports)
    std::printf("%s\n", port_report::FormatListedPort(port).c_str());
  if (ports.empty()) std::fprintf(stderr, "corvane-detect: no COM name resolves here\n");
  return kFound;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::optional<Arguments> arguments = Parse(args);
  if (!arguments) {
    std::fprintf(stderr, "Try 'corvane-detect --help'.\n");
    return kUsage;
  }
  if (arguments->help) {
    std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
    return kFound;
  }
  if (arguments->list) return List();

  vcl::TApplication application(vcl::BackendKind::Headless);
  vcl::Application->Initialize();
  vcl::Application->CreateForm(fPC2CorvaneDetector);
  TfPC2CorvaneDetector& form = *fPC2CorvaneDetector;

  if (arguments->port) {
    // As the user would: untick auto-detect (its handler enables the port box), then type.
    if (form.cbAutoSelectCOMPort->Checked()) form.cbAutoSelectCOMPort->UserClick();
    form.cbPort->UserEdited(*arguments->port);
  }

  bool anyPortTried = false;
  if (arguments->verbose) {
    form.OnPortAttempt = [&anyPortTried](const PortAttempt& attempt) {
      anyPortTried = true;
      std::printf("%s\n", port_report::DescribeAttempt(attempt).c_str());
      std::fflush(stdout);  // a scan takes seconds: show each port as it is done
    };
  }

  bool found = false;
  bool scanEnded = false;
  try {
    found = form.DetectConnection();
    scanEnded = true;
  } catch (const std::exception& error) {
    // What the window would show in its error box.
    std::fprintf(stderr, "corvane-detect: %s\n", vcl::ErrorBoxText(error.what()).c_str());
  }
  if (arguments->verbose && scanEnded && !anyPortTried) {
    // Only a port box text without a port number leaves the scan nothing to try.
    std::printf("no port tried: \"%s\" names no port number\n", form.cbPort->Text().c_str());
  }
  std::printf("%s\n", form.lbPrompt->Caption().c_str());
  return found ? kFound : kNotFound;
}

// corvane-detect's command line, the arguments split at NUL bytes (as no argument holds one):
// a refusal is one line without control characters; accepted options obey their rules and
// read the same when written back as a command line.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "cli_arguments.h"
#include "fuzz_check.h"

namespace {

// Turns accepted options back into arguments, one per option that is set, with values as they
// stand. The parser must therefore accept its own values again, whatever spelling or order the
// input had.
std::vector<std::string> Written(const cli::Arguments& a) {
  std::vector<std::string> args;
  if (a.port) args.push_back("--port=" + *a.port);
  if (a.ports)
    args.push_back("--ports=" + std::to_string(a.ports->first) + "-" +
                   std::to_string(a.ports->last));
  if (a.verbose) args.emplace_back("--verbose");
  if (a.list) args.emplace_back("--list");
  if (a.help) args.emplace_back("--help");
  if (a.version) args.emplace_back("--version");
  if (a.parallel) args.emplace_back("--parallel");
  if (a.json) args.emplace_back("--json");
  if (a.quiet) args.emplace_back("--quiet");
  if (a.all) args.emplace_back("--all");
  if (a.path) args.emplace_back("--path");
  for (const cli::UsbFilter& usb : a.usb)
    args.push_back("--usb=" + usb.vendorId + ":" + usb.productId +
                   (usb.serialNumber ? ":" + *usb.serialNumber : ""));
  // An endless wait is written as the bare option, since to_chars would give "inf".
  if (a.waitSeconds && std::isinf(*a.waitSeconds)) {
    args.emplace_back("--wait");
  } else if (a.waitSeconds) {
    // Without a precision, to_chars writes the shortest text that reads back as exactly the same
    // value; a fixed six decimals would turn 0.1234567 into 0.123457 and fail the comparison.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, *a.waitSeconds).ptr;
    args.push_back("--wait=" + std::string(text, end));
  }
  return args;
}

// The views borrow from args, which must outlive their use.
std::vector<std::string_view> Views(const std::vector<std::string>& args) {
  return {args.begin(), args.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::Text(data, size);
  // "a", NUL, NUL, "b" gives "a", "" and "b"; a single NUL at the end adds no empty argument.
  // Input after the 32nd argument is ignored.
  while (!rest.empty() && args.size() < 32) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // Without this case npos + 1 would wrap to 0 and the last argument would repeat.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  const cli::ParsedArguments parsed = cli::ParseArguments(Views(args));
  if (!parsed.arguments) {
    fuzz::Check(!parsed.complaint.empty(), "a refusal without words");
    // The cast keeps bytes from 0x80 up from counting as negative where char is signed.
    for (const char c : parsed.complaint)
      fuzz::Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                  "a refusal holds a control character");
    return 0;
  }
  const cli::Arguments& a = *parsed.arguments;
  fuzz::Check(parsed.complaint.empty(), "accepted with a complaint");
  // NaN fails too, as both comparisons are false for it.
  if (a.waitSeconds)
    fuzz::Check(std::isinf(*a.waitSeconds) ||
                    (*a.waitSeconds >= 0 && *a.waitSeconds <= cli::kMaxWaitSeconds),
                "a wait outside its range");
  fuzz::Check(
      !a.list || a.help || a.version ||
          !(a.port || a.ports || a.verbose || a.parallel || a.waitSeconds || a.all || a.path),
      "--list with an option that scans");
  // A range of one port, such as 3-3, is allowed.
  if (a.ports)
    fuzz::Check(a.ports->first >= 1 && a.ports->first <= a.ports->last &&
                    a.ports->last <= cli::kHighestPort,
                "a port range outside COM1 to COM256");
  fuzz::Check(!(a.port && a.ports) || a.help || a.version, "--port with --ports");
  fuzz::Check(!a.quiet || a.help || a.version || !(a.list || a.json || a.verbose || a.path),
              "--quiet with an option that prints");
  const cli::ParsedArguments again = cli::ParseArguments(Views(Written(a)));
  // A refusal of the rewritten options fails here as well: an empty optional never equals a filled
  // one.
  fuzz::Check(again.arguments == parsed.arguments, "the options written back read otherwise");
  return 0;
}

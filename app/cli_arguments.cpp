/*
 * Turns the command line into one Arguments record or a one-line complaint. ParseArguments reads
 * the arguments from left to right and rewrites short options in place as long ones, so a single
 * chain of tests serves both spellings. Values with a syntax of their own go to small parsers that
 * return nothing for bad text and leave the wording of the refusal to ParseArguments. Which
 * options go together is checked after the loop, so the order they were given in does not matter
 * there. USB filter matching lives here too and relies on the ids having been brought to one form
 * when they were parsed.
 */
#include "cli_arguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "serial/com_name.h"
#include "text_escape.h"

namespace cli {

// The limits 86400 and 256 are written out here and again in the refusals of ParseArguments, while
// the checks use kMaxWaitSeconds and kHighestPort; a changed limit has to be changed in all these
// places.
const std::string_view kUsageText =
    "Usage: corvane-detect [-p TEXT | --ports FIRST-LAST] [-v | -q] [--parallel]\n"
    "                      [-w[SECONDS]] [-j]\n"
    "       corvane-detect [-a] [--path] [--usb VID:PID[:SERIAL]]... [options]\n"
    "       corvane-detect -l [--usb VID:PID[:SERIAL]]... [-j]\n"
    "       corvane-detect -h | --version\n"
    "Finds the serial port a Corvane device is attached to, as the detector's window\n"
    "does.\n"
    "\n"
    "  -p, --port TEXT  try only the port TEXT names: a path (/dev/ttyUSB0,\n"
    "                   /dev/serial/by-id/..., \\\\.\\COM12), a number (3 is COM3),\n"
    "                   or text as typed into the window's port box (\"COM3\": the\n"
    "                   text after its first three characters is the number)\n"
    "  --ports FIRST-LAST\n"
    "                   try COMFIRST to COMLAST (1 to 256; e.g. 1-64 or COM17-COM32)\n"
    "                   instead of COM1 to COM16\n"
    "  -v, --verbose    before the result, one line per port tried saying what came\n"
    "                   of it, e.g. COM1: no such port\n"
    "  -q, --quiet      print nothing on stdout: the exit status is the answer\n"
    "  --parallel       try every port at the same time, each with the window's\n"
    "                   probes and waits; of the ports that answer, the lowest COM\n"
    "                   number wins\n"
    "  -w, --wait[=SECONDS]\n"
    "                   when no port answers, watch for ports that appear and try\n"
    "                   each new one, until one answers or SECONDS have passed\n"
    "                   (at most 86400, a day; default: no limit; Ctrl+C ends)\n"
    "  -a, --all        try every port at once, name every device that answers, one\n"
    "                   line each: Found Corvane at COM3 (/dev/ttyUSB0). With -w:\n"
    "                   the wait ends once a new port answers and the others ended\n"
    "  --path           print the found device's path (Windows: \\\\.\\COMn) instead\n"
    "                   of the sentence, as it is; nothing when none was found\n"
    "  --usb VID:PID[:SERIAL]\n"
    "                   try (and list) only ports of USB devices with these hex ids\n"
    "                   (and this serial number); may be given more than once\n"
    "  -j, --json       print one JSON document: every port tried, its outcome and\n"
    "                   time, the result\n"
    "  -l, --list       list the COM names this machine resolves and the device each\n"
    "                   one opens; no port is opened\n"
    "  -h, --help       show this text\n"
    "  --version        show the version\n"
    "  --               end of the options\n"
    "\n"
    "Short options may be grouped: -vj is -v -j; -w5 is --wait=5. Without -p or\n"
    "--ports it tries COM1 to COM16, and prints \"Found Corvane at COMn.\" or\n"
    "\"Failed!\"; on a terminal, stderr shows the port being tried. A port the user\n"
    "may not open is named on stderr with its owner, group and mode, and what to do\n"
    "about it.\n"
    "Exit status: 0 found (and for --list, --help, --version), 1 not found,\n"
    "2 unusable command line, 3 output that could not be written, 4 not found and a\n"
    "port refused for want of permission, 5 not found and a port not tried for lack\n"
    "of resources (too many open files).\n";

std::optional<double> ParseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be the number: "2.5" passes, "5s" stops before its end and is refused.
  // from_chars also reads "inf" and "nan"; the range test is written as a negated "inside", so
  // that NaN, for which every comparison is false, is refused as well.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(seconds >= 0 && seconds <= kMaxWaitSeconds))
    return std::nullopt;
  return seconds;
}

namespace {

// "5" or "COM5" in a --ports range: 1 to kHighestPort.
std::optional<unsigned> RangeEnd(std::string_view text) {
  // A leading digit marks the bare form, which gets the prefix ComNumber reads: "17" becomes
  // "COM17". Other text is handed over unchanged, so both ends of a range may be written either
  // way.
  const bool bare = !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()));
  const std::optional<unsigned> number =
      serial::ComNumber(bare ? "COM" + std::string(text) : std::string(text));
  if (!number || *number > kHighestPort) return std::nullopt;
  return number;
}

// "--ports 1-64": both ends, the first not above the last.
std::optional<PortRange> ParsePorts(std::string_view text) {
  // Cut at the first dash: "1-64" gives "1" and "64". A missing end leaves an empty text, and
  // equal ends are a valid range of one port.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> first = RangeEnd(text.substr(0, dash));
  const std::optional<unsigned> last = RangeEnd(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

// One to four hex digits, as four lower-case ones (sysfs writes ids so).
std::optional<std::string> HexId(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  // Zeros fill the id up to four digits before the text is appended: "403" becomes "0403" and "6A"
  // becomes "006a". Matches compares ids as strings, so this one form is what makes short and
  // upper-case spellings work.
  std::string id(4 - text.size(), '0');
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

// The short options: each letter stands for a long option. One that takes a value takes the
// rest of its group ("-pCOM3"), or when nothing is left, as its long option does, the next
// argument; one whose value is optional takes only the rest of its group ("-w5").
struct ShortOption {
  char letter;
  std::string_view option;
  enum { None, Needed, Optional } value;
};
// "--wait" is Optional because its long form never takes the next argument: "-w 5" leaves the "5"
// to be refused as an unknown argument, while "-p 5" is a port. Options without a row here have
// only their long spelling.
constexpr ShortOption kShortOptions[] = {
    {'a', "--all", ShortOption::None},     {'h', "--help", ShortOption::None},
    {'j', "--json", ShortOption::None},    {'l', "--list", ShortOption::None},
    {'p', "--port", ShortOption::Needed},  {'q', "--quiet", ShortOption::None},
    {'v', "--verbose", ShortOption::None}, {'w', "--wait", ShortOption::Optional},
};

// A group of short options ("-vj") as the long options it stands for, or a complaint.
std::optional<std::vector<std::string>> LongOptions(std::string_view group,
                                                    std::string& complaint) {
  std::vector<std::string> options;
  // Starts after the dash. "-vw5" gives "--verbose" and then "--wait=5"; "-vp" gives "--verbose"
  // and "--port", whose value ParseArguments then takes from the next argument.
  for (std::size_t at = 1; at < group.size(); ++at) {
    const ShortOption* known = nullptr;
    for (const ShortOption& option : kShortOptions)
      if (option.letter == group[at]) known = &option;
    if (!known) {
      complaint = "unknown option '-" + text_escape::ForLine(group.substr(at, 1)) + "' in '" +
                  text_escape::ForLine(group) + "'";
      return std::nullopt;
    }
    const std::string_view rest = group.substr(at + 1);
    if (known->value == ShortOption::None || rest.empty()) {
      options.emplace_back(known->option);
      continue;
    }
    // The rest of the group is the value even where it looks like options: "-pv" is "--port=v".
    // The loop must stop here, or the value's characters would be read as letters of the group.
    options.push_back(std::string(known->option) + "=" + std::string(rest));
    break;
  }
  return options;
}

// A lone "-" and anything starting with "--" are no group, so LongOptions gets at least one letter
// to work on.
bool IsShortGroup(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
}

}  // namespace

std::optional<UsbFilter> ParseUsbFilter(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two colons separate; further ones belong to the serial number.
  const std::size_t second = text.find(':', first + 1);
  const std::optional<std::string> vendor = HexId(text.substr(0, first));
  // In "0403:6001:X" the colons are at 4 and 9, so 9 - 4 - 1 = 4 characters are taken. Without a
  // second colon the count is a huge unsigned number, which substr cuts down to the rest of the
  // text.
  const std::optional<std::string> product = HexId(text.substr(first + 1, second - first - 1));
  if (!vendor || !product) return std::nullopt;
  UsbFilter filter{*vendor, *product, std::nullopt};
  if (second != std::string_view::npos) {
    if (second + 1 == text.size()) return std::nullopt;  // "0403:6001:" names no serial
    filter.serialNumber = std::string(text.substr(second + 1));
  }
  return filter;
}

// The filter's ids are already lower case, so only the device's are converted. The serial number
// is compared as it stands, case included, and a filter without one accepts any.
bool Matches(const UsbFilter& filter, const serial::UsbDevice& device) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  return lower(device.vendorId) == filter.vendorId && lower(device.productId) == filter.productId &&
         (!filter.serialNumber || *filter.serialNumber == device.serialNumber);
}

// A port without a USB device never matches, and neither does anything when filters is empty; a
// caller that means "no filter, so every port" has to decide that before asking.
bool MatchesAny(const std::vector<UsbFilter>& filters,
                const std::optional<serial::UsbDevice>& usb) {
  return usb && std::any_of(filters.begin(), filters.end(),
                            [&](const UsbFilter& filter) { return Matches(filter, *usb); });
}

std::optional<std::string> DeviceNameOfPortText(std::string_view text) {
  // Windows writes its device prefix and paths with backslashes; a path elsewhere has a '/'.
  if (text.starts_with("\\\\.\\") || text.find('/') != std::string_view::npos)
    return std::string(text);
#ifdef _WIN32
  // On Windows any backslash makes the text a path; elsewhere it is an ordinary character, and
  // only the prefix tested above counts.
  if (text.find('\\') != std::string_view::npos) return std::string(text);
#endif
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Leading zeros are dropped before the number is read: "003" becomes "3" and then COM3. Text of
  // zeros alone has no other digit, so "0" and "000" give nothing, like numbers above
  // kHighestPort.
  const std::size_t digits = text.find_first_not_of('0');
  const std::optional<unsigned> number = digits == std::string_view::npos
                                             ? std::nullopt
                                             : serial::CanonicalNumber(text.substr(digits));
  if (!number || *number > kHighestPort) return std::nullopt;
  return serial::ComName(*number);
}

ParsedArguments ParseArguments(const std::vector<std::string_view>& given) {
  Arguments parsed;
  const auto refused = [](std::string complaint) {
    return ParsedArguments{std::nullopt, std::move(complaint)};
  };
  // Owned copies, since the long options put in below exist nowhere in the caller's arguments. The
  // views taken in the loop point into these strings.
  std::vector<std::string> args(given.begin(), given.end());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (IsShortGroup(args[i])) {
      // Replaced by its long options, which are then read as if they had been given.
      std::string complaint;
      const std::optional<std::vector<std::string>> options = LongOptions(args[i], complaint);
      if (!options) return refused(complaint);
      // The group has at least one letter, so options is not empty and args[i] stays valid. Only
      // the argument at i is expanded: for "-p" followed by "-v", the "-v" is still as typed when
      // --port takes it as its value.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), options->begin(), options->end());
    }
    // Taken after the replacement above, because erase and insert invalidate views into args.
    const std::string_view arg = args[i];
    if (arg == "--help") {
      // Only a flag: the rest of the line is still read, so an unknown argument after --help is
      // refused all the same.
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
    } else if (arg == "--quiet") {
      parsed.quiet = true;
    } else if (arg == "--wait") {
      // Infinity comes only from the bare option, as ParseSeconds refuses it in "--wait=inf". When
      // the option is repeated, the last one counts.
      parsed.waitSeconds = std::numeric_limits<double>::infinity();
    } else if (arg.starts_with("--wait=")) {
      parsed.waitSeconds = ParseSeconds(arg.substr(7));
      if (!parsed.waitSeconds)
        return refused("--wait needs a number of seconds from 0 to 86400, not '" +
                       text_escape::ForLine(arg.substr(7)) + "'");
    } else if (arg == "--ports" || arg.starts_with("--ports=")) {
      // The end of the arguments is checked before ++i below steps onto the value.
      if (arg == "--ports" && i + 1 == args.size())
        return refused("--ports needs a range FIRST-LAST");
      const std::string_view range = arg == "--ports" ? args[++i] : arg.substr(8);
      // The first test also refuses a second --ports, and does so before the assignment could
      // overwrite the first range.
      if (parsed.ports || !(parsed.ports = ParsePorts(range)))
        return refused("--ports takes one range FIRST-LAST of COM numbers 1 to 256, not '" +
                       text_escape::ForLine(range) + "'");
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      // Asks whether a value is there, not what it is: an empty "--port=" counts as given too.
      if (parsed.port) return refused("--port given twice");
      if (arg == "--port") {
        if (i + 1 == args.size()) return refused("--port needs a value");
        // Taken unread, even if it starts with a dash; what the text means is settled later.
        parsed.port = std::string(args[++i]);
      } else {
        parsed.port = std::string(arg.substr(7));
      }
    } else if (arg == "--all") {
      parsed.all = true;
    } else if (arg == "--path") {
      parsed.path = true;
    } else if (arg == "--usb" || arg.starts_with("--usb=")) {
      if (arg == "--usb" && i + 1 == args.size())
        return refused("--usb needs VID:PID or VID:PID:SERIAL");
      const std::string_view ids = arg == "--usb" ? args[++i] : arg.substr(6);
      const std::optional<UsbFilter> filter = ParseUsbFilter(ids);
      if (!filter)
        return refused("--usb takes VID:PID or VID:PID:SERIAL with hex ids, not '" +
                       text_escape::ForLine(ids) + "'");
      // Repeated filters add up, and a device has to match just one of them.
      parsed.usb.push_back(*filter);
    } else {
      return refused("unknown argument '" + text_escape::ForLine(arg) + "'");
    }
  }
  // From here on the options are checked against each other. Each check is skipped once help or
  // version was asked for, so "--help --port 3 --ports 1-4" is accepted.
  if (parsed.port && parsed.ports && !parsed.help && !parsed.version)
    return refused("--port names one port; --ports is for the automatic scan");
  // waitSeconds is tested for presence, so even --wait=0 clashes with --list. --quiet is missing
  // from these conditions because the last check refuses it together with --list.
  if (parsed.list && !parsed.help && !parsed.version &&
      (parsed.port || parsed.ports || parsed.verbose || parsed.parallel || parsed.waitSeconds ||
       parsed.all || parsed.path))
    return refused("--list scans nothing; it takes no other option but --json and --usb");
  if (parsed.port && !parsed.usb.empty() && !parsed.help && !parsed.version)
    return refused("--port names one port; --usb chooses the ports of the automatic scan");
  if (parsed.port && parsed.waitSeconds && !parsed.help && !parsed.version) {
    const std::optional<std::string> device = DeviceNameOfPortText(*parsed.port);
    // A bare "3" has become COM3 and passes, and port box text such as "COM3" gives no device and
    // passes too. What is left is a path like /dev/ttyUSB0, which has no COM number to watch for.
    if (device && !serial::ComNumber(*device))
      return refused("--wait watches COM names, and a path given to --port is none of them");
  }
  if (!parsed.usb.empty() && parsed.waitSeconds && !parsed.help && !parsed.version)
    return refused("--wait watches COM names; it does not yet follow --usb's devices");
  if (parsed.path && parsed.json && !parsed.help && !parsed.version)
    return refused("--path and --json each say what was found: give one of them");
  if (parsed.quiet && !parsed.help && !parsed.version &&
      (parsed.list || parsed.json || parsed.verbose || parsed.path))
    return refused(
        "--quiet prints nothing; it does not go with --list, --json, --verbose or --path");
  // Success is a present arguments member with an empty complaint; refused fills them the other
  // way round.
  return {parsed, {}};
}

}  // namespace cli

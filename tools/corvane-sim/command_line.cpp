/*
 * Turns the program's arguments into a CommandLine, or throws UsageError for what it cannot
 * accept. One pass over the arguments stores each value as it is met, so a repeated option keeps
 * its last value. Rules that involve two options wait until the pass is over, because options may
 * come in any order. Paths are checked only for being empty, not for existing.
 */
#include "command_line.h"

#include <charconv>
#include <limits>

namespace corvane_sim {

namespace {

// A decimal or 0x-prefixed hexadecimal number no greater than max; no sign, nothing after it.
unsigned long long ParseNumber(std::string_view option, std::string_view text,
                               unsigned long long max) {
  int base = 10;
  std::string_view digits = text;
  // from_chars does not accept a 0x prefix itself, so it is cut off here. A bare "0x" is too short
  // for this branch; it is read as decimal, stops at the x and is refused below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  unsigned long long value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // This test comes before the range test: from_chars runs past all the digits even on overflow,
  // so a huge number with a letter after it is reported as not a number. A minus sign is refused
  // here too, since value is unsigned.
  if (digits.empty() || error == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    throw UsageError(std::string(option) + ": not a number: \"" + std::string(text) + "\"");
  }
  if (error == std::errc::result_out_of_range || value > max) {
    throw UsageError(std::string(option) + ": out of range: " + std::string(text));
  }
  return value;
}

// One character stands for itself ("--reply-byte !"), unless it is a digit.
std::uint8_t ParseByte(std::string_view option, std::string_view text) {
  // "!" gives 0x21, but "7" gives the value 7, not the character code 0x37. Longer text must be a
  // number up to 255.
  if (text.size() == 1 && (text[0] < '0' || text[0] > '9')) {
    return static_cast<std::uint8_t>(text[0]);
  }
  return static_cast<std::uint8_t>(ParseNumber(option, text, 0xFF));
}

// The limit passed on keeps the narrowing cast from losing bits.
unsigned ParseUnsigned(std::string_view option, std::string_view text) {
  return static_cast<unsigned>(ParseNumber(option, text, std::numeric_limits<unsigned>::max()));
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  Options& device = result.device;
  bool have_dir = false;
  bool have_port = false;
  std::string_view mode_only_option;  // an option that belongs to one mode
  std::optional<Mode> mode_of_option;
  bool have_delay = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits, so "--extra=a=b" has the value "a=b". An empty inline value, as
    // in "--extra=", still counts as given.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Moves the loop's own index when the value is the next argument, so call it only once per
    // option. That argument is taken as it stands, even if it starts with "--".
    const auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };
    const auto flag = [&] {
      if (inline_value) throw UsageError(std::string(name) + " takes no value");
    };
    // Only noted here, since --mode may still follow; the comparison is made after the loop.
    const auto belongs_to = [&](Mode mode) {
      mode_only_option = name;
      mode_of_option = mode;
    };

    if (name == "--help" || name == "-h") {
      flag();
      result.help = true;
    } else if (name == "--print-path") {
      flag();
      result.print_path = true;
    } else if (name == "--mode") {
      const std::string_view text = value();
      const auto mode = ModeFromName(text);
      if (!mode) throw UsageError("--mode: unknown mode \"" + std::string(text) + "\"");
      device.mode = *mode;
    } else if (name == "--attach") {
      device.attach = std::string(value());
      if (device.attach.empty()) throw UsageError("--attach: empty");
    } else if (name == "--dir") {
      device.link_dir = std::string(value());
      if (device.link_dir.empty()) throw UsageError("--dir: empty");
      have_dir = true;
    } else if (name == "--port") {
      device.port = ParseUnsigned(name, value());
      have_port = true;
    } else if (name == "--reply-byte") {
      device.reply_byte = ParseByte(name, value());
      belongs_to(Mode::kOther);
    } else if (name == "--extra") {
      device.more_bytes = std::string(value());
      belongs_to(Mode::kMore);
    } else if (name == "--after") {
      device.vanish_after = ParseUnsigned(name, value());
      // The device loop counts a probe before comparing, so its count is never 0 and a 0 here
      // would never match.
      if (device.vanish_after == 0) throw UsageError("--after: must be at least 1");
      belongs_to(Mode::kVanish);
    } else if (name == "--delay-ms") {
      // The upper limit is one hour in milliseconds.
      const auto ms = ParseNumber(name, value(), 3'600'000);
      device.delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
      have_delay = true;
    } else if (name == "--count") {
      // 0 is accepted and means no limit: the device loop skips its count check then.
      device.count = ParseUnsigned(name, value());
    } else if (name == "--log") {
      device.log_file = std::string(value());
      if (device.log_file.empty()) throw UsageError("--log: empty");
    } else if (name == "--ready-file") {
      result.ready_file = std::string(value());
      if (result.ready_file.empty()) throw UsageError("--ready-file: empty");
    } else if (arg.starts_with("-")) {
      throw UsageError("unknown option: " + std::string(name));
    } else {
      throw UsageError("unexpected argument: " + std::string(arg));
    }
  }

  // Help skips the checks between options, so "--help --port 3" is accepted; a malformed option
  // has already thrown in the loop.
  if (result.help) return result;
  if (have_dir != have_port) throw UsageError("--dir and --port go together");
  if (have_dir && !device.attach.empty()) {
    throw UsageError("--attach plays on an existing line; --dir and --port do not apply");
  }
  // With "--after 3" and no --mode, the mode is still the default, not vanish, so the command line
  // is refused.
  if (mode_of_option && device.mode != *mode_of_option) {
    throw UsageError(std::string(mode_only_option) + " applies to --mode " +
                     std::string(ModeName(*mode_of_option)) + " only");
  }
  // A delay suits every mode that replies, so this rule excludes one mode instead of using
  // belongs_to.
  if (have_delay && device.mode == Mode::kSilent) {
    throw UsageError("--delay-ms does not apply to --mode silent");
  }
  return result;
}

// The text is written by hand, apart from the parser: a new option or changed default must be
// entered here as well.
std::string_view UsageText() {
  return R"(Usage: corvane-sim [OPTION]...
A simulated Corvane device on the far side of a pseudo-terminal.

Where the port appears:
  --dir DIR --port N   publish the port as the symbolic link DIR/comN (DIR must exist)
  --attach PATH        play on an existing line instead of a pty of its own: a serial
                       device (e.g. a null-modem cable's far end) or a Unix socket
  --print-path         print the port's own path (/dev/pts/K) on a line of its own
  --ready-file FILE    once the port can be opened, write its path to FILE
Behaviour:
  --mode MODE          answer    "#" to "?" and to "M" (default)
                       answer-m  "#" to "M" only
                       other     the --reply-byte to every probe
                       silent    nothing
                       delay     "#" after --delay-ms (default 250)
                       more      "#" and the --extra bytes to every probe
                       vanish    like answer, but disappears on probe number --after
  --reply-byte B       other: the answer byte, as 0xNN, decimal or one character (default 0x21)
  --extra TEXT         more: what follows the "#" (default ABC)
  --delay-ms MS        delay every answer by MS milliseconds
  --after N            vanish: the probe that makes the device disappear (default 1)
  --count N            end after answering N probes, once the port is closed (at most 1 s later)
  --log FILE           one line per byte received ("rx") and sent ("tx"), with monotonic time
  --help               print this text and end

Once the port can be opened, "ready PATH" is printed on standard output (PATH: the link, the
port's path without --dir, or the attached line). Ends on SIGTERM, SIGINT or SIGHUP and removes
its link, or when an attached socket closes; exit status 0 for a normal end, 1 when the device
could not be made or failed, 2 for a wrong command line.
)";
}

}  // namespace corvane_sim

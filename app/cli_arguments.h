// corvane-detect's command line: what each option asks for, and the words it is refused with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/usb_device.h"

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

// --usb VID:PID[:SERIAL]: a USB device's ids (four lower-case hex digits each) and, when
// given, its serial number, matched exactly.
struct UsbFilter {
  std::string vendorId;
  std::string productId;
  std::optional<std::string> serialNumber;
  friend bool operator==(const UsbFilter&, const UsbFilter&) = default;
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
  // Finding devices by what they are (--path, --all, --usb).
  bool path = false;           // print the device's path instead of the sentence
  bool all = false;            // every device that answers, all ports tried at once
  std::vector<UsbFilter> usb;  // try (and list) only the ports of these USB devices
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

// "0403:6001" or "0403:6001:A50285BI" (ids of one to four hex digits, any letter case).
std::optional<UsbFilter> ParseUsbFilter(std::string_view text);

// Whether the device is one the filter names.
bool Matches(const UsbFilter& filter, const serial::UsbDevice& device);

// Whether a port's USB device (none: no USB device) is one any of the filters names.
bool MatchesAny(const std::vector<UsbFilter>& filters, const std::optional<serial::UsbDevice>& usb);

// What the port of --port's text is when it is no port box text: a path ("/dev/ttyUSB0",
// "\\.\COM12") as it is, a bare number n as COMn. Nothing for other text, which then names
// its port as the window's port box reads it.
std::optional<std::string> DeviceNameOfPortText(std::string_view text);

// "--wait=2.5": seconds, from 0 to kMaxWaitSeconds.
std::optional<double> ParseSeconds(std::string_view text);

extern const std::string_view kUsageText;

}  // namespace cli

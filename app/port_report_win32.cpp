// The parts of port_report.h that ask Windows: its table of device names.
#include <array>
#include <string>

#include "port_report.h"
#include "serial/com_name.h"
#include "windows_include.h"

namespace port_report {

namespace {

// Windows numbers COM ports up to 255; names above that are not created by its drivers.
constexpr int kLastComNumber = 255;

}  // namespace

Refusal RefusalOf(const std::string&) {
  // Windows reports a port held by another program and a refused permission alike, and a COM
  // port has no permissions of its own a user could change.
  return {RefusalKind::Unknown, "busy or access denied", ""};
}

// The name table is read one name at a time: there is no folder that could not be read.
std::vector<ListedPort> ListComPorts(std::vector<std::string>* /*unread*/) {
  std::vector<ListedPort> ports;
  std::array<char, 1024> target{};
  for (int number = 1; number <= kLastComNumber; ++number) {
    const std::string name = serial::ComName(number);
    // The first of the NUL-separated targets is the device the name opens, e.g.
    // \Device\Serial0.
    if (::QueryDosDeviceA(name.c_str(), target.data(), static_cast<::DWORD>(target.size())) == 0)
      continue;
    ports.push_back({.name = name,
                     .path = target.data(),
                     .device = {},
                     .aliases = {},
                     .note = {},
                     .usb = std::nullopt});
  }
  return ports;
}

std::string WhyNoPorts() {
  // Any user may read the table; an empty one means no driver made a COM port.
  return "no device: Windows names no COM port";
}

}  // namespace port_report

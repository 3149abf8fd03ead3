// corvane-detect's words for its ports: one line per port attempt (--verbose) and the COM names
// this machine resolves (--list). The scan itself stays in the window (f_PC2CorvaneDector);
// this only puts what it reports into words.
#pragma once

#include <string>
#include <vector>

#include "f_PC2CorvaneDector.h"

#ifndef _WIN32
#include <filesystem>

#include "serial/ports.h"
#endif

namespace port_report {

// "COM3: opened, no answer to "?" or "M"" and the like: one line, without its end.
std::string DescribeAttempt(const PortAttempt& attempt);

// The words for error 5 on deviceName. The component reports a port held by another program and
// a device the user may not open alike; where the platform can tell them apart, this does.
std::string RefusalReason(const std::string& deviceName);

// A COM name with what it opens.
struct ListedPort {
  std::string name;                  // "COM3"
  std::string path;                  // what the name opens
  std::string device;                // where path leads when it is a link, else empty
  std::vector<std::string> aliases;  // stable names of the same device (/dev/serial/by-id/...)
  std::string note;                  // why the port is never probed (a console), else empty
  friend bool operator==(const ListedPort&, const ListedPort&) = default;
};

// Every COM name that resolves on this machine, in number order.
std::vector<ListedPort> ListComPorts();

#ifndef _WIN32
// The same for one port map, with aliases taken from aliasDir (on a real system
// /dev/serial/by-id).
std::vector<ListedPort> ListComPorts(const serial::PortMapSource& source,
                                     const std::filesystem::path& aliasDir);
#endif

// "COM3   /dev/ttyUSB0  (/dev/serial/by-id/usb-...)": one line, without its end.
std::string FormatListedPort(const ListedPort& port);

}  // namespace port_report

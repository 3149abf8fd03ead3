// corvane-detect's words for its ports: one line per port attempt (--verbose) and the COM names
// this machine resolves (--list). The scan itself is port_scan.cpp's; this only puts what it
// reports into words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "f_PC2CorvaneDector.h"
#include "serial/usb_device.h"

#ifndef _WIN32
#include <filesystem>

#include "serial/ports.h"
#endif

namespace port_report {

// Why a port refused to be opened (error 5). The component reports a port held by another
// program and a device the user may not open alike; where the platform can tell them apart,
// RefusalOf does.
enum class RefusalKind {
  Unknown,       // busy or access denied: the platform cannot tell (Windows)
  Busy,          // held by another program, or a console never probed
  AccessDenied,  // the user may not open the device, or not reach it
  NotSerial,     // the name leads to a folder
};

struct Refusal {
  RefusalKind kind = RefusalKind::Unknown;
  std::string words;   // what --verbose says after "COM3: "
  std::string advice;  // AccessDenied: what to do about it, as one clause; else empty
};

// Looks at the device deviceName leads to now.
Refusal RefusalOf(const std::string& deviceName);

// What came of an attempt in words: "opened, no answer to "?" or "M"" and the like. A refused
// port (BusyOrDenied) is told by refusal, which RefusalOf gave for it.
std::string AttemptReason(const PortAttempt& attempt, const Refusal& refusal = {});

// The attempt's line: "COM3: " and its reason, without the line's end.
std::string DescribeAttempt(const PortAttempt& attempt, const Refusal& refusal = {});

// A COM name with what it opens.
struct ListedPort {
  std::string name;                      // "COM3"
  std::string path;                      // what the name opens
  std::string device;                    // where path leads when it is a link, else empty
  std::vector<std::string> aliases;      // stable names of the same device: udev's by-id, by-path
  std::string note;                      // why the port is never probed (a console), else empty
  std::optional<serial::UsbDevice> usb;  // the USB device behind the port, where there is one
  // Windows' own name of the port ("USB Serial Port (COM5)"), where it gives one; else empty.
  std::string description = {};
  friend bool operator==(const ListedPort&, const ListedPort&) = default;
};

// Every COM name that resolves on this machine, in number order. unread, when given, gets each
// place that is there but could not be read (a folder of the map, sysfs), with the reason: the
// list may then lack ports or their USB devices.
std::vector<ListedPort> ListComPorts(std::vector<std::string>* unread = nullptr);

// Whether any COM name resolves on this machine: what ListComPorts().empty() says, without
// looking at each port's device, links and USB device (a scan asks it before it begins).
bool AnyComPort();

// What a Windows hardware id and device instance id tell of a USB device:
// "USB\VID_0403&PID_6001&REV_0600" with "USB\VID_0403&PID_6001\A50285BI", or FTDI's own bus
// "FTDIBUS\COMPORT&VID_0403&PID_6001" with "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000". Nothing
// without a VID_ and PID_; no serial number where Windows made the instance id up (it holds '&').
std::optional<serial::UsbDevice> UsbDeviceOfIds(const std::string& hardwareId,
                                                const std::string& instanceId);

// Why no COM name resolves here, as a clause after "no serial ports found on this machine: ":
// no device, or a folder of devices the user may not read. Asked when ListComPorts() is empty.
std::string WhyNoPorts();

#ifndef _WIN32
// The same for one port map, with aliases taken from the by-id and by-path folders of
// serialLinks (on a real system /dev/serial).
std::vector<ListedPort> ListComPorts(const serial::PortMapSource& source,
                                     const std::filesystem::path& serialLinks,
                                     std::vector<std::string>* unread = nullptr);
#endif

// "COM3   /dev/ttyUSB0  (/dev/serial/by-id/usb-...)  [USB VID:PID=0403:6001 SER=A50285BI
// LOCATION=1-1.2, "FT232R USB UART" by "FTDI"]": one line, without its end.
std::string FormatListedPort(const ListedPort& port);

// "USB VID:PID=0403:6001 SER=A50285BI LOCATION=1-1.2, "FT232R USB UART" by "FTDI"": what
// FormatListedPort says
// of a USB device; what the device does not name is left out.
std::string FormatUsbDevice(const serial::UsbDevice& usb);

}  // namespace port_report

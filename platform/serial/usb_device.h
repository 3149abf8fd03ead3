// What sysfs tells of the USB device behind a serial port, as users know it from port listings:
// vendor and product id, serial number, manufacturer and product names, and where it is plugged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace serial {

struct UsbDevice {
  std::string vendorId;      // four hex digits, "0403"
  std::string productId;     // "6001"
  std::string serialNumber;  // each of these three is empty where the device names none
  std::string manufacturer;
  std::string product;
  // Where it is plugged: bus and port path as the kernel names the device ("1-1.2": bus 1, port 2
  // of the hub on port 1), stable for a socket whichever adapter is in it; empty where unknown.
  std::string location;
  friend bool operator==(const UsbDevice&, const UsbDevice&) = default;
};

// The USB device the character device numbered `device` belongs to, as sysfs under systemRoot
// ("/" on a real system) tells: sys/dev/char/MAJOR:MINOR/device leads into the device's folder
// tree, and the nearest folder above it with an idVendor file is the USB device. Nothing for a
// port that no USB device serves (a built-in UART, a pseudo-terminal), and for one whose folders
// could not be read: then, when unread is given, the place and the reason are added to it. POSIX
// systems only.
std::optional<UsbDevice> UsbDeviceOf(dev_t device, const std::filesystem::path& systemRoot,
                                     std::vector<std::string>* unread = nullptr);

}  // namespace serial

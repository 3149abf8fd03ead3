// The USB device behind a serial port, from sysfs; see usb_device.h.
#include <sys/sysmacros.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "serial/usb_device.h"

namespace serial {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute's one line, without its end; empty when the file is not there.
std::string Attribute(const fs::path& folder, const char* name) {
  std::ifstream file(folder / name);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

}  // namespace

std::optional<UsbDevice> UsbDeviceOf(dev_t device, const fs::path& systemRoot,
                                     std::vector<std::string>* unread) {
  std::error_code error;
  // A device without a folder there is served by no device of sysfs (a pseudo-terminal); any
  // other failure (no permission, no memory) leaves its USB device unknown, which is said.
  const auto unknown = [&](const fs::path& where) -> std::optional<UsbDevice> {
    if (error && error != std::errc::no_such_file_or_directory && unread != nullptr)
      unread->push_back(where.string() + ": " + error.message());
    return std::nullopt;
  };
  const fs::path sys = fs::weakly_canonical(systemRoot / "sys", error);
  if (error) return unknown(systemRoot / "sys");
  const fs::path link = sys / "dev/char" /
                        (std::to_string(major(device)) + ":" + std::to_string(minor(device))) /
                        "device";
  fs::path folder = fs::canonical(link, error);
  if (error) return unknown(link);
  // Up from the port (a USB serial port, or the interface of a CDC-ACM device) to the device;
  // never out of sysfs.
  for (; folder != folder.parent_path() && folder != sys; folder = folder.parent_path()) {
    if (!fs::exists(folder / "idVendor", error)) continue;
    return UsbDevice{.vendorId = Attribute(folder, "idVendor"),
                     .productId = Attribute(folder, "idProduct"),
                     .serialNumber = Attribute(folder, "serial"),
                     .manufacturer = Attribute(folder, "manufacturer"),
                     .product = Attribute(folder, "product"),
                     .location = folder.filename().string()};
  }
  return std::nullopt;
}

}  // namespace serial

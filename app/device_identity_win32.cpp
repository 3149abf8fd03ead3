// Device identity on Windows: the device name the COM name table gives.
#include <string>

#include "device_identity.h"
#include "port_names.h"
#include "serial/com_name.h"

namespace cli {

std::optional<std::string> PortPath(unsigned number) {
  return port_names::PathOf(serial::ComName(number));
}

std::string PortIdentity(unsigned number) { return PortPath(number).value_or(""); }

std::string DeviceIdentity(const std::string& path) { return path; }

bool UnlistedPortsMayOpen() { return true; }

}  // namespace cli

// Device identity on POSIX systems: the path with the inode, device number and change time of
// the link and of the device.
#include <sys/stat.h>

#include <string>

#include "device_identity.h"
#include "port_names.h"
#include "serial/com_name.h"

namespace cli {

std::optional<std::string> PortPath(unsigned number) {
  return port_names::PathOf(serial::ComName(number));
}

std::string PortIdentity(unsigned number) {
  const std::optional<std::string> path = PortPath(number);
  return path ? DeviceIdentity(*path) : std::string();
}

std::string DeviceIdentity(const std::string& path) {
  struct stat link {};
  struct stat device {};
  if (path.empty() || ::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &device) != 0)
    return {};
  // A device node made anew has a new inode, or at least a new change time: a pseudo-terminal
  // takes the number, and so the inode, of one closed before it. A link made anew is a new
  // inode of its folder.
  const auto stamp = [](const struct stat& s) {
    return std::to_string(s.st_dev) + ':' + std::to_string(s.st_ino) + ':' +
           std::to_string(s.st_rdev) + ':' + std::to_string(s.st_ctim.tv_sec) + '.' +
           std::to_string(s.st_ctim.tv_nsec);
  };
  return path + '\n' + stamp(link) + '\n' + stamp(device);
}

bool UnlistedPortsMayOpen() { return false; }

}  // namespace cli

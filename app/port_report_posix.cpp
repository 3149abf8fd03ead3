// The parts of port_report.h that ask a POSIX system: its port map (serial/ports.h), the
// permissions of a device, and the udev links that name a device for good.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "port_report.h"

namespace port_report {

namespace fs = std::filesystem;

namespace {

// udev's names that stay with an adapter whichever ttyUSBn it gets.
const fs::path kSystemAliasDir = "/dev/serial/by-id";

// The links in aliasDir that lead to device (already canonical).
std::vector<std::string> AliasesOf(const fs::path& device, const fs::path& aliasDir) {
  std::vector<std::string> aliases;
  std::error_code error;
  for (fs::directory_iterator it(aliasDir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::path target = fs::canonical(it->path(), ignored);
    if (!ignored && target == device) aliases.push_back(it->path().string());
  }
  std::sort(aliases.begin(), aliases.end());
  return aliases;
}

// Why the port at path is never probed, or empty: it is a console or this program's own terminal.
std::string ReservedTerminalNote(const std::string& path, const fs::path& systemRoot) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return "";
  switch (serial::ReservedTerminalOf(status.st_rdev, systemRoot)) {
    case serial::ReservedTerminal::Console:
      return "the system console, never probed";
    case serial::ReservedTerminal::ControllingTerminal:
      return "the terminal this program runs in, never probed";
    case serial::ReservedTerminal::None:
      break;
  }
  return "";
}

}  // namespace

std::string RefusalReason(const std::string& deviceName) {
  // Both come back from the component as error 5; the device decides which it was. A console or
  // the terminal the program runs in is never opened at all; a port that is still held when we
  // look is called busy, one the user may not read and write is a permission matter, which on
  // Linux means the dialout group, unless the port folder itself may not be searched.
  const serial::PortMapSource source = serial::PortMapSource::FromEnvironment();
  const std::optional<std::string> path = serial::ResolvePortName(deviceName, source);
  if (!path) return "busy or access denied";
  struct stat status {};
  const bool found = ::stat(path->c_str(), &status) == 0;
  if (found && S_ISDIR(status.st_mode)) return "not a serial device";
  if (const std::string note = ReservedTerminalNote(*path, source.systemRoot); !note.empty())
    return "busy: " + note;
  if (::access(path->c_str(), R_OK | W_OK) == 0) return "busy (in use by another program)";
  if (errno != EACCES) return "busy or access denied";
  const fs::path folder = fs::path(*path).parent_path();
  if (!folder.empty() && ::access(folder.c_str(), X_OK) != 0 && errno == EACCES)
    return "access denied (the port folder may not be searched)";
  return "access denied (is the user in the dialout group?)";
}

std::vector<ListedPort> ListComPorts() {
  return ListComPorts(serial::PortMapSource::FromEnvironment(), kSystemAliasDir);
}

std::vector<ListedPort> ListComPorts(const serial::PortMapSource& source,
                                     const fs::path& aliasDir) {
  std::vector<ListedPort> ports;
  // The map leaves out a link whose device is gone: opening that name finds no port either.
  for (const serial::PortEntry& entry : serial::ListPorts(source)) {
    // Nor is a folder a port, whatever its name.
    std::error_code notADirectory;
    if (fs::is_directory(entry.path, notADirectory)) continue;
    ListedPort port{.name = entry.name,
                    .path = entry.path,
                    .device = {},
                    .aliases = {},
                    .note = ReservedTerminalNote(entry.path, source.systemRoot)};
    std::error_code error;
    const fs::path device = fs::canonical(entry.path, error);
    if (!error) {
      if (device != fs::path(entry.path)) port.device = device.string();
      port.aliases = AliasesOf(device, aliasDir);
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace port_report

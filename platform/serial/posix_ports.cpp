// The port map of POSIX systems; see ports.h and PORTS.md.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "serial/ports.h"

namespace serial {

namespace fs = std::filesystem;

namespace {

// The device-namespace prefix Windows programs put before a COM name: \\.\ .
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// A decimal number written the one canonical way: digits only, no sign, no leading zero (but
// "0" itself), small enough for unsigned.
std::optional<unsigned> CanonicalNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string ComName(unsigned number) { return "COM" + std::to_string(number); }

// Numbered entries "<prefix><n>" of a directory, in numeric order.
std::vector<std::pair<unsigned, fs::path>> NumberedEntries(const fs::path& dir,
                                                           std::string_view prefix) {
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto number = CanonicalNumber(std::string_view(name).substr(prefix.size())))
      found.emplace_back(*number, it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A built-in UART exists for real only when the kernel found one at that address: sysfs then
// reports a UART type other than 0 ("unknown"). The other ttySn are placeholders that fail to
// open.
bool UartPresent(const fs::path& root, const std::string& deviceName) {
  std::ifstream typeFile(root / "sys/class/tty" / deviceName / "type");
  long type = 0;
  return static_cast<bool>(typeFile >> type) && type != 0;
}

std::vector<PortEntry> SystemPorts(const fs::path& root) {
  std::vector<PortEntry> ports;
  const fs::path dev = root / "dev";
  // USB adapters first, then CDC-ACM devices, then the built-in UARTs.
  for (const std::string_view group : {"ttyUSB", "ttyACM", "ttyS"}) {
    for (auto& [number, path] : NumberedEntries(dev, group)) {
      if (group == "ttyS" && !UartPresent(root, path.filename().string())) continue;
      ports.push_back({ComName(static_cast<unsigned>(ports.size() + 1)), path.string()});
    }
  }
  return ports;
}

std::vector<PortEntry> DirectoryPorts(const fs::path& dir) {
  std::vector<PortEntry> ports;
  for (auto& [number, path] : NumberedEntries(dir, "com")) {
    std::error_code error;
    if (number == 0 || !fs::exists(path, error)) continue;  // gone: the link points nowhere
    ports.push_back({ComName(number), path.string()});
  }
  return ports;
}

}  // namespace

PortMapSource PortMapSource::FromEnvironment() {
  PortMapSource source;
  const char* dir = std::getenv("COMM_PORT_DIR");
  if (dir != nullptr && *dir != '\0') source.portDir = fs::path(dir);
  return source;
}

std::vector<PortEntry> ListPorts() { return ListPorts(PortMapSource::FromEnvironment()); }

std::vector<PortEntry> ListPorts(const PortMapSource& source) {
  return source.portDir ? DirectoryPorts(*source.portDir) : SystemPorts(source.systemRoot);
}

std::optional<unsigned> ComPortNumber(std::string_view name) {
  if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix)
    name.remove_prefix(kDevicePrefix.size());
  if (!StartsWithNoCase(name, "COM")) return std::nullopt;
  auto number = CanonicalNumber(name.substr(3));
  if (!number || *number == 0) return std::nullopt;
  return number;
}

std::optional<std::string> ResolvePortName(std::string_view name) {
  return ResolvePortName(name, PortMapSource::FromEnvironment());
}

std::optional<std::string> ResolvePortName(std::string_view name, const PortMapSource& source) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const auto number = ComPortNumber(name);
  if (!number) return std::nullopt;
  if (source.portDir) {
    // The entry itself decides, not its target: a link to a vanished device still resolves,
    // and opening it then fails as "not found".
    const fs::path entry = *source.portDir / ("com" + std::to_string(*number));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(entry, error))) return std::nullopt;
    return entry.string();
  }
  const std::vector<PortEntry> ports = SystemPorts(source.systemRoot);
  if (*number > ports.size()) return std::nullopt;
  return ports[*number - 1].path;
}

}  // namespace serial

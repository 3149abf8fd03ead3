// The port map of POSIX systems: which device a COM name such as "COM3" stands for.
// CreateFileA resolves names through it; a program can list the ports with it. See PORTS.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

// One port of the map: its COM name ("COM3") and the path that is opened for it.
struct PortEntry {
  std::string name;
  std::string path;
  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

// Where the map comes from. With a port directory only that directory counts: its entry "comN"
// is COMN. Without one, the system's serial devices under systemRoot ("/" on a real system; a
// fake tree in tests) are numbered in a fixed order.
struct PortMapSource {
  std::optional<std::filesystem::path> portDir;
  std::filesystem::path systemRoot = "/";

  // The port directory from the environment variable COMM_PORT_DIR (when set and not empty),
  // otherwise the system's devices.
  static PortMapSource FromEnvironment();
};

// The ports of the map, in COM number order. A port directory's entries whose target is gone
// (a pseudo-terminal closed) are left out.
std::vector<PortEntry> ListPorts();
std::vector<PortEntry> ListPorts(const PortMapSource& source);

// The path to open for a device name. A name containing "/" is a path and comes back unchanged.
// "COMn" (n >= 1, decimal, no leading zero, any letter case, also with the prefix "\\.\")
// resolves through the map. Anything else, and a COM name the map does not have, gives nullopt.
std::optional<std::string> ResolvePortName(std::string_view name);
std::optional<std::string> ResolvePortName(std::string_view name, const PortMapSource& source);

// The number n of a COM name as above, or nullopt.
std::optional<unsigned> ComPortNumber(std::string_view name);

}  // namespace serial

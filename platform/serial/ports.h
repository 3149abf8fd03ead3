// The port map of POSIX systems: which device a COM name such as "COM3" stands for.
// CreateFileA resolves names through it; a program can list the ports with it. See "COM names on
// Linux" in docs/ports.md.
#pragma once

#include <sys/types.h>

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
  // A plain string: the source is made on every opening, and a path is split into its parts
  // each time it is made.
  std::optional<std::string> portDir;
  std::filesystem::path systemRoot = "/";

  // The port directory from the environment variable COMM_PORT_DIR (when set and not empty),
  // otherwise the system's devices; the system root is "/" unless a test has set another.
  static PortMapSource FromEnvironment();
};

// For tests only: the system root that FromEnvironment gives from now on (empty: "/" again), so
// that a made-up /proc and /sys stand in for the machine's own.
void SetSystemRootForTests(const std::filesystem::path& root);

// The ports of the map, in COM number order. A port directory's entries whose target is gone
// (a pseudo-terminal closed) are left out.
std::vector<PortEntry> ListPorts();
std::vector<PortEntry> ListPorts(const PortMapSource& source);
// The same, adding to unread each folder of the map that is there but could not be read, with
// the reason ("/dev: Permission denied"): the list is then incomplete. POSIX systems only.
std::vector<PortEntry> ListPorts(const PortMapSource& source, std::vector<std::string>& unread);

// The path to open for a device name. A name containing "/" is a path and comes back unchanged.
// "COMn" (n >= 1, decimal, no leading zero, any letter case, also with the prefix "\\.\")
// resolves through the map. Anything else, and a COM name the map does not have, gives nullopt.
std::optional<std::string> ResolvePortName(std::string_view name);
std::optional<std::string> ResolvePortName(std::string_view name, const PortMapSource& source);

// The path an opening of a device name opens: as ResolvePortName, except that a port
// directory's entry is not looked at first. Opening it says whether it is there, and what it
// is, with the same answer a look would give ("not found" for a missing entry or a link to a
// device that has gone), one system call sooner.
std::optional<std::string> PathToOpen(std::string_view name, const PortMapSource& source);

// COM names held still. While a PortMapReading lives, a COM name of the system's own order
// resolves through the map as it was read when the reading was made, in every thread of the
// process: a scan reads the map once, and each of its names leads to the device it led to when
// the scan began, whatever is plugged in or pulled out meanwhile (a device that went is then
// "not found"). A port directory's names are not held: they are the user's own, fixed names.
// A reading made while another lives holds the map in its place until it goes; readings must end
// in the reverse order of their making.
class PortMapReading {
 public:
  PortMapReading();
  ~PortMapReading();
  PortMapReading(const PortMapReading&) = delete;
  PortMapReading& operator=(const PortMapReading&) = delete;

 private:
  std::optional<std::vector<PortEntry>> before_;
};

// The number n of a COM name as above, or nullopt.
std::optional<unsigned> ComPortNumber(std::string_view name);

// Terminals that are never taken for a port, whatever name leads to them: a probe would write
// into them and leave them raw, and a background run on one would be stopped for good.
enum class ReservedTerminal {
  None,
  Console,              // a console of the system (/dev/console, or what the kernel lists)
  ControllingTerminal,  // the terminal this process runs in (/dev/tty, or its own)
};

// Whether the character device numbered `device` is a console of the system under systemRoot:
// /dev/console, or what proc/consoles lists (where that cannot be read,
// sys/class/tty/console/active, whose tty0, "the virtual terminal in front", stands for itself
// and for the one its active file names).
bool IsConsole(dev_t device, const std::filesystem::path& systemRoot);

// What the character device numbered `device` is: a console (IsConsole), or this process's
// controlling terminal as proc/self/stat under systemRoot names it.
ReservedTerminal ReservedTerminalOf(dev_t device, const std::filesystem::path& systemRoot);

// True for a device whose opening makes a new pseudo-terminal instead of reaching a line:
// /dev/ptmx and the old BSD masters /dev/pty*.
bool MakesANewTerminal(dev_t device);

}  // namespace serial

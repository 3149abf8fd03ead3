// The port map of POSIX systems; see ports.h and "COM names on Linux" in docs/ports.md.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "serial/com_name.h"
#include "serial/ports.h"
#include "serial/posix_tty_majors.h"

namespace serial {

namespace fs = std::filesystem;

namespace {

// The device-namespace prefix Windows programs put before a COM name: \\.\ .
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Numbered entries "<prefix><n>" of a directory, in numeric order. A directory that is there
// but could not be read (wholly or in part) is added to unread, when given, with the reason: a
// missing one holds no entries.
std::vector<std::pair<unsigned, fs::path>> NumberedEntries(const fs::path& dir,
                                                           std::string_view prefix,
                                                           std::vector<std::string>* unread) {
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto number = CanonicalNumber(std::string_view(name).substr(prefix.size())))
      found.emplace_back(*number, it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory && unread != nullptr)
    unread->push_back(dir.string() + ": " + error.message());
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

// A tty that sysfs shows backed by a device (its "device" link), and not a placeholder UART
// (a type file that says 0). Virtual terminals, pseudo-terminals and the console have no link.
bool BackedByDevice(const fs::path& root, const std::string& deviceName) {
  const fs::path folder = root / "sys/class/tty" / deviceName;
  std::error_code error;
  if (!fs::exists(folder / "device", error)) return false;
  std::ifstream typeFile(folder / "type");
  long type = 0;
  return !(typeFile >> type) || type != 0;
}

// Today's kinds, in the order their numbers have always had: USB adapters, then CDC-ACM
// devices, then the PC's 8250 UARTs (only those the kernel found), then the ARM boards' PL011s
// (a node only for a UART the kernel found).
constexpr std::string_view kFirstKinds[] = {"ttyUSB", "ttyACM", "ttyS", "ttyAMA"};

// The other kinds the boards and adapters have, after them in this fixed order: Exar's USB
// UARTs, i.MX, Samsung, OMAP and Tegra UARTs, Qualcomm's, Zynq's, i.MX's LPUART, STM32's,
// SPI/I2C-attached UARTs, Altera's, ttyAP. Each counts only where sysfs backs it with a device.
constexpr std::string_view kBoardKinds[] = {"ttyXRUSB", "ttymxc", "ttySAC", "ttyO",  "ttyTHS",
                                            "ttyMSM",   "ttyHS",  "ttyPS",  "ttyLP", "ttySTM",
                                            "ttySC",    "ttyAL",  "ttyAP"};

// Bluetooth's RFCOMM channels come last of the named kinds: a node exists only for a bound
// channel, and sysfs links it to its adapter only while the link is up.
constexpr std::string_view kBluetoothKind = "rfcomm";

// "ttyXY12" as its kind "ttyXY" and number 12; nothing for a name that ends in no number.
std::optional<std::pair<std::string, unsigned>> KindAndNumber(const std::string& name) {
  std::size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  const std::optional<unsigned> number = CanonicalNumber(std::string_view(name).substr(digits));
  if (digits == 0 || !number) return std::nullopt;
  return std::pair{name.substr(0, digits), *number};
}

// Ttys of kinds no list names, backed by a device and with a node in dev: after every kind
// named, by kind and then number.
std::vector<fs::path> OtherBackedTtys(const fs::path& root, const fs::path& dev) {
  std::vector<std::pair<std::pair<std::string, unsigned>, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(root / "sys/class/tty", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto kind = KindAndNumber(name);
    if (!kind) continue;
    const auto named = [&](std::string_view k) { return k == kind->first; };
    if (std::any_of(std::begin(kFirstKinds), std::end(kFirstKinds), named) ||
        std::any_of(std::begin(kBoardKinds), std::end(kBoardKinds), named) || named(kBluetoothKind))
      continue;
    std::error_code missing;
    if (!BackedByDevice(root, name) || !fs::exists(dev / name, missing)) continue;
    found.emplace_back(*kind, dev / name);
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

std::vector<PortEntry> SystemPorts(const fs::path& root, std::vector<std::string>* unread) {
  std::vector<PortEntry> ports;
  const fs::path dev = root / "dev";
  const auto add = [&](const fs::path& path) {
    ports.push_back({ComName(static_cast<unsigned>(ports.size() + 1)), path.string()});
  };
  for (const std::string_view kind : kFirstKinds) {
    for (auto& [number, path] : NumberedEntries(dev, kind, unread))
      if (kind != "ttyS" || UartPresent(root, path.filename().string())) add(path);
  }
  for (const std::string_view kind : kBoardKinds) {
    for (auto& [number, path] : NumberedEntries(dev, kind, unread))
      if (BackedByDevice(root, path.filename().string())) add(path);
  }
  for (auto& [number, path] : NumberedEntries(dev, kBluetoothKind, unread)) add(path);
  for (const fs::path& path : OtherBackedTtys(root, dev)) add(path);
  return ports;
}

std::vector<PortEntry> DirectoryPorts(const fs::path& dir, std::vector<std::string>* unread) {
  std::vector<PortEntry> ports;
  for (auto& [number, path] : NumberedEntries(dir, "com", unread)) {
    if (number == 0) continue;
    std::error_code error;
    const bool there = fs::exists(path, error);  // not there: the link points nowhere
    // A link whose target could not be looked at may lead to a port: the list says so.
    if (error && unread != nullptr) unread->push_back(path.string() + ": " + error.message());
    if (there) ports.push_back({ComName(number), path.string()});
  }
  return ports;
}

// --- Terminals that are no port ----------------------------------------------------------

using winapi::posix::kBsdPtyMasterMajor;
using winapi::posix::kTtyAuxMajor;
using winapi::posix::kVirtualTerminalMajor;

// A small file of /proc or /sys read whole with plain system calls (these files report a size
// of 0, and a port opening reads them every time); nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// A file below the system root, joined as path's operator/ would: every port opening looks at
// these files, and plain string work keeps that cheap.
std::string UnderRoot(const fs::path& root, std::string_view relative) {
  std::string joined = root.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += relative;
  return joined;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next blank-separated word of text, consumed; empty at the end.
std::string_view NextWord(std::string_view& text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string_view word = text.substr(begin, end - begin);
  text.remove_prefix(end);
  return word;
}

// The next number of text after blanks, consumed up to its last digit; nullopt when none is
// there or it does not fit.
std::optional<long long> NextNumber(std::string_view& text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  if (begin < text.size() && text[begin] == '+') ++begin;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "4:64" (with or without a line end) as a device number.
std::optional<dev_t> DeviceNumber(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0;
  unsigned minor = 0;
  const auto first = std::from_chars(text.data(), text.data() + colon, major);
  const auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
  if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() ||
      second.ptr != text.data() + text.size())
    return std::nullopt;
  return makedev(major, minor);
}

// Whether proc/consoles lists the device (each of its lines ends in a device number); nullopt
// when it cannot be read.
std::optional<bool> ListedInProcConsoles(dev_t device, const fs::path& root) {
  const std::optional<std::string> text = ReadSmallFile(UnderRoot(root, "proc/consoles"));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lineEnd = rest.find('\n');
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
    const std::size_t blank = line.find_last_of(' ');
    if (blank == std::string_view::npos) continue;
    if (DeviceNumber(line.substr(blank + 1)) == device) return true;
  }
  return false;
}

std::optional<dev_t> TtyDeviceNumber(const fs::path& root, std::string_view name) {
  // Names come from sysfs files; one that would leave the class folder is no tty name.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::nullopt;
  std::string relative = "sys/class/tty/";
  relative.append(name).append("/dev");
  const std::optional<std::string> text = ReadSmallFile(UnderRoot(root, relative));
  return text ? DeviceNumber(*text) : std::nullopt;
}

// The consoles sysfs names; tty0 also stands for the virtual terminal in front.
bool ListedInActiveConsoles(dev_t device, const fs::path& root) {
  const std::optional<std::string> text =
      ReadSmallFile(UnderRoot(root, "sys/class/tty/console/active"));
  if (!text) return false;
  std::string_view names = *text;
  for (std::string_view name = NextWord(names); !name.empty(); name = NextWord(names)) {
    if (TtyDeviceNumber(root, name) == device) return true;
    if (name != "tty0") continue;
    if (device == makedev(kVirtualTerminalMajor, 0)) return true;
    const std::string front =
        ReadSmallFile(UnderRoot(root, "sys/class/tty/tty0/active")).value_or("");
    std::string_view frontName = front;
    const std::string_view vt = NextWord(frontName);
    if (!vt.empty() && TtyDeviceNumber(root, vt) == device) return true;
  }
  return false;
}

// This process's controlling terminal from proc/self/stat (its seventh field, tty_nr); nullopt
// without one.
std::optional<dev_t> ControllingTerminal(const fs::path& root) {
  const std::optional<std::string> text = ReadSmallFile(UnderRoot(root, "proc/self/stat"));
  if (!text) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: fields count from the
  // last ')'.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view fields = std::string_view(*text).substr(close + 1);
  if (NextWord(fields).empty()) return std::nullopt;  // the state
  std::optional<long long> ttyNumber;
  for (int field = 0; field < 4; ++field) {  // parent, group, session, tty_nr
    ttyNumber = NextNumber(fields);
    if (!ttyNumber) return std::nullopt;
  }
  if (*ttyNumber == 0) return std::nullopt;
  const auto value = static_cast<unsigned long long>(*ttyNumber);
  const auto major = static_cast<unsigned>((value >> 8) & 0xFFF);
  const auto minor = static_cast<unsigned>((value & 0xFF) | ((value >> 12) & 0xFFF00));
  return makedev(major, minor);
}

std::mutex systemRootMutex;
fs::path systemRootForTests;  // guarded by systemRootMutex

std::mutex heldMapMutex;
std::optional<std::vector<PortEntry>> heldMap;  // guarded by heldMapMutex; see PortMapReading

std::optional<std::vector<PortEntry>> HeldMap() {
  std::lock_guard lock(heldMapMutex);
  return heldMap;
}

// The system's own order: as a living PortMapReading holds it, else as it is now.
std::vector<PortEntry> HeldOrSystemPorts(const fs::path& root,
                                         std::vector<std::string>* unread = nullptr) {
  if (std::optional<std::vector<PortEntry>> held = HeldMap()) return *std::move(held);
  return SystemPorts(root, unread);
}

}  // namespace

void SetSystemRootForTests(const fs::path& root) {
  std::lock_guard lock(systemRootMutex);
  systemRootForTests = root;
}

PortMapSource PortMapSource::FromEnvironment() {
  PortMapSource source;
  const char* dir = std::getenv("COMM_PORT_DIR");
  if (dir != nullptr && *dir != '\0') source.portDir = dir;
  std::lock_guard lock(systemRootMutex);
  if (!systemRootForTests.empty()) source.systemRoot = systemRootForTests;
  return source;
}

bool IsConsole(dev_t device, const fs::path& systemRoot) {
  if (device == makedev(kTtyAuxMajor, 1)) return true;
  // A pseudo-terminal is never a console of the kernel's; a port opening on one (every test and
  // simulated device) need not read the lists.
  if (winapi::posix::IsPseudoTerminalSlave(major(device))) return false;
  // proc/consoles names every console with its device; sysfs is asked only where it cannot be
  // read.
  if (const std::optional<bool> listed = ListedInProcConsoles(device, systemRoot)) return *listed;
  return ListedInActiveConsoles(device, systemRoot);
}

ReservedTerminal ReservedTerminalOf(dev_t device, const fs::path& systemRoot) {
  const std::optional<dev_t> controlling = ControllingTerminal(systemRoot);
  // /dev/tty is the controlling terminal; without one it opens nothing.
  if (controlling && (device == *controlling || device == makedev(kTtyAuxMajor, 0)))
    return ReservedTerminal::ControllingTerminal;
  return IsConsole(device, systemRoot) ? ReservedTerminal::Console : ReservedTerminal::None;
}

bool MakesANewTerminal(dev_t device) {
  return device == makedev(kTtyAuxMajor, 2) || major(device) == kBsdPtyMasterMajor;
}

PortMapReading::PortMapReading() {
  const PortMapSource source = PortMapSource::FromEnvironment();
  std::optional<std::vector<PortEntry>> reading;
  if (!source.portDir) reading = SystemPorts(source.systemRoot, nullptr);
  std::lock_guard lock(heldMapMutex);
  before_ = std::exchange(heldMap, std::move(reading));
}

PortMapReading::~PortMapReading() {
  std::lock_guard lock(heldMapMutex);
  heldMap = std::move(before_);
}

std::vector<PortEntry> ListPorts() { return ListPorts(PortMapSource::FromEnvironment()); }

std::vector<PortEntry> ListPorts(const PortMapSource& source) {
  std::vector<std::string> unread;
  return ListPorts(source, unread);
}

std::vector<PortEntry> ListPorts(const PortMapSource& source, std::vector<std::string>& unread) {
  const std::size_t before = unread.size();
  std::vector<PortEntry> ports = source.portDir ? DirectoryPorts(*source.portDir, &unread)
                                                : HeldOrSystemPorts(source.systemRoot, &unread);
  // /dev is read once for each kind of port: a failure is said once.
  unread.erase(std::unique(unread.begin() + static_cast<std::ptrdiff_t>(before), unread.end()),
               unread.end());
  return ports;
}

std::optional<unsigned> ComPortNumber(std::string_view name) {
  if (name.starts_with(kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
  return ComNumber(name);
}

std::optional<std::string> ResolvePortName(std::string_view name) {
  return ResolvePortName(name, PortMapSource::FromEnvironment());
}

namespace {

enum class EntryCheck { Look, LeaveToOpen };

std::optional<std::string> PortPath(std::string_view name, const PortMapSource& source,
                                    EntryCheck check) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const auto number = ComPortNumber(name);
  if (!number) return std::nullopt;
  if (source.portDir) {
    std::string entry = *source.portDir;
    if (!entry.empty() && entry.back() != '/') entry += '/';
    entry += "com";
    entry += std::to_string(*number);
    if (check == EntryCheck::LeaveToOpen) return entry;
    // The entry itself decides, not its target: a link to a vanished device still resolves,
    // and opening it then fails as "not found".
    std::error_code error;
    const fs::file_status status = fs::symlink_status(entry, error);
    // A folder the user may not search hides whether the entry is there: opening it then says
    // what it is, access denied, rather than "not found".
    if (error == std::errc::permission_denied) return entry;
    if (!fs::exists(status)) return std::nullopt;
    return entry;
  }
  const std::vector<PortEntry> ports = HeldOrSystemPorts(source.systemRoot);
  if (*number > ports.size()) return std::nullopt;
  return ports[*number - 1].path;
}

}  // namespace

std::optional<std::string> ResolvePortName(std::string_view name, const PortMapSource& source) {
  return PortPath(name, source, EntryCheck::Look);
}

std::optional<std::string> PathToOpen(std::string_view name, const PortMapSource& source) {
  return PortPath(name, source, EntryCheck::LeaveToOpen);
}

}  // namespace serial

// The parts of port_report.h that ask a POSIX system: its port map (serial/ports.h), the
// permissions of a device, and the udev links that name a device for good.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "port_report.h"

namespace port_report {

namespace fs = std::filesystem;

namespace {

// udev's names that stay with an adapter whichever ttyUSBn it gets: by-id (the adapter's own
// identity) and by-path (the socket it is plugged into).
const fs::path kSystemSerialLinks = "/dev/serial";

// The links in serialLinks/by-id, then serialLinks/by-path, that lead to device (already
// canonical).
std::vector<std::string> AliasesOf(const fs::path& device, const fs::path& serialLinks) {
  std::vector<std::string> aliases;
  for (const char* folder : {"by-id", "by-path"}) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(serialLinks / folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      const fs::path target = fs::canonical(it->path(), ignored);
      if (!ignored && target == device) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    aliases.insert(aliases.end(), found.begin(), found.end());
  }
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

// "crw-rw----", as ls shows a mode.
std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
  const char letters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

std::string UserName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// "owner root, group dialout, mode crw-rw----"
std::string Ownership(const struct stat& status) {
  return "owner " + UserName(status.st_uid) + ", group " + GroupName(status.st_gid) + ", mode " +
         ModeText(status.st_mode);
}

// The user database makes the user a member of gid: as their primary group or in its list.
bool ListedInGroup(uid_t uid, gid_t gid) {
  const passwd* user = ::getpwuid(uid);
  if (user == nullptr) return false;
  if (user->pw_gid == gid) return true;
  const std::string name = user->pw_name;
  const group* entry = ::getgrgid(gid);
  if (entry == nullptr) return false;
  for (char* const* member = entry->gr_mem; *member != nullptr; ++member)
    if (name == *member) return true;
  return false;
}

// The groups are a process's own, given at login: a group the user joined since then is not
// among them until the next login.
bool ProcessHasGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  if (count <= 0 || ::getgroups(count, groups.data()) < 0) return false;
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// What the user can do about a device they may not read and write.
std::string GroupAdvice(const struct stat& status) {
  const std::string user = UserName(::getuid());
  const std::string groupName = GroupName(status.st_gid);
  if (status.st_uid == ::getuid())
    return "it is this user's own, but its mode does not let its owner read and write it "
           "(chmod u+rw)";
  const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
  if ((status.st_mode & groupReadWrite) != groupReadWrite)
    return "its group " + groupName +
           " may not read and write it either: only a change of the device's group or mode "
           "(a udev rule) lets this user open it";
  if (!ListedInGroup(::getuid(), status.st_gid))
    return "add the user " + user + " to the group " + groupName +
           " and log in again (sudo usermod -aG " + groupName + " " + user + ")";
  if (!ProcessHasGroup(status.st_gid))
    return user + " is in the group " + groupName + ", but this login is not yet: log in again";
  return "the group " + groupName +
         " may open it and this login has it: an access control list or a security policy "
         "refuses it";
}

// The map leaves out a link whose device is gone: opening that name finds no port either.
// Nor is a folder a port, whatever its name.
bool IsFolder(const serial::PortEntry& entry) {
  std::error_code notADirectory;
  return fs::is_directory(entry.path, notADirectory);
}

}  // namespace

Refusal RefusalOf(const std::string& deviceName) {
  // Both come back from the component as error 5; the device decides which it was. A console or
  // the terminal the program runs in is never opened at all; a port that is still held when we
  // look is called busy, one the user may not read and write is a permission matter: of the
  // device's group, unless the port folder itself may not be searched.
  const serial::PortMapSource source = serial::PortMapSource::FromEnvironment();
  const std::optional<std::string> path = serial::ResolvePortName(deviceName, source);
  const Refusal unknown{RefusalKind::Unknown, "busy or access denied", ""};
  if (!path) return unknown;
  struct stat status {};
  const bool found = ::stat(path->c_str(), &status) == 0;
  if (found && S_ISDIR(status.st_mode)) return {RefusalKind::NotSerial, "not a serial device", ""};
  if (const std::string note = ReservedTerminalNote(*path, source.systemRoot); !note.empty())
    return {RefusalKind::Busy, "busy: " + note, ""};
  if (::access(path->c_str(), R_OK | W_OK) == 0)
    return {RefusalKind::Busy, "busy (in use by another program)", ""};
  if (errno != EACCES) return unknown;
  const fs::path folder = fs::path(*path).parent_path();
  if (!folder.empty() && ::access(folder.c_str(), X_OK) != 0 && errno == EACCES) {
    struct stat folderStatus {};
    const std::string owners = ::stat(folder.c_str(), &folderStatus) == 0
                                   ? " (" + Ownership(folderStatus) + ")"
                                   : std::string();
    return {RefusalKind::AccessDenied, "access denied (the port folder may not be searched)",
            "the folder " + folder.string() + owners + " may not be searched by this user"};
  }
  if (!found) return unknown;
  std::error_code error;
  const fs::path device = fs::canonical(*path, error);
  return {RefusalKind::AccessDenied,
          "access denied to " + (error ? *path : device.string()) + " (" + Ownership(status) + ")",
          GroupAdvice(status)};
}

bool AnyComPort() {
  // The folder check stops at the first port.
  return !std::ranges::all_of(serial::ListPorts(), IsFolder);
}

std::vector<ListedPort> ListComPorts(std::vector<std::string>* unread) {
  return ListComPorts(serial::PortMapSource::FromEnvironment(), kSystemSerialLinks, unread);
}

std::vector<ListedPort> ListComPorts(const serial::PortMapSource& source,
                                     const fs::path& serialLinks,
                                     std::vector<std::string>* unread) {
  std::vector<ListedPort> ports;
  std::vector<std::string> mapUnread;
  const std::vector<serial::PortEntry> entries = serial::ListPorts(source, mapUnread);
  if (unread != nullptr) unread->insert(unread->end(), mapUnread.begin(), mapUnread.end());
  for (const serial::PortEntry& entry : entries) {
    if (IsFolder(entry)) continue;
    ListedPort port{.name = entry.name,
                    .path = entry.path,
                    .device = {},
                    .aliases = {},
                    .note = ReservedTerminalNote(entry.path, source.systemRoot),
                    .usb = std::nullopt};
    // What could not be looked at is said, not left out as if the port had none of it.
    const auto couldNotRead = [&](const std::string& why) {
      if (unread != nullptr) unread->push_back(entry.path + ": " + why);
    };
    struct stat status {};
    if (::stat(entry.path.c_str(), &status) != 0)
      couldNotRead(std::system_category().message(errno));
    else if (S_ISCHR(status.st_mode))
      port.usb = serial::UsbDeviceOf(status.st_rdev, source.systemRoot, unread);
    std::error_code error;
    const fs::path device = fs::canonical(entry.path, error);
    if (error) {
      couldNotRead(error.message());
    } else {
      if (device != fs::path(entry.path)) port.device = device.string();
      port.aliases = AliasesOf(device, serialLinks);
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

std::string WhyNoPorts() {
  const serial::PortMapSource source = serial::PortMapSource::FromEnvironment();
  const std::string folder =
      source.portDir ? *source.portDir : (source.systemRoot / "dev").string();
  // The folder's entries are read (R) and followed (X); access() asks as the kernel will.
  if (::access(folder.c_str(), R_OK | X_OK) != 0) {
    if (errno == EACCES) return "no permission to read " + folder;
    return folder + " cannot be read: " + std::system_category().message(errno);
  }
  if (source.portDir) return "no device: " + folder + " holds no comN entry that leads to one";
  return "no device: " + folder + " holds no serial device (USB adapter, ACM device, UART)";
}

}  // namespace port_report

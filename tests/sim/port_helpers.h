// What the tests do on the port side of a simulated device: what a detector does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "posix/unique_fd.h"
#include "pseudo_terminal.h"
#include "temp_dir.h"

namespace sim_test {

using corvane::UniqueFd;
using namespace std::chrono_literals;

using corvane_test::ReadBytes;
using corvane_test::TempDir;

// Opens the port non-blocking and sets 9600 8N1 raw, as the detector does. With exclusive, also
// takes it the way the detector's backend does (TIOCEXCL and flock).
inline UniqueFd OpenPort(const std::filesystem::path& path, bool exclusive = false) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  termios settings{};
  if (::tcgetattr(fd.Get(), &settings) != 0) {
    throw std::system_error(errno, std::generic_category(), "tcgetattr");
  }
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB);
  settings.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd.Get(), TCSANOW, &settings);  // result untrustworthy on a pty; not needed here
  if (exclusive) {
    if (::ioctl(fd.Get(), TIOCEXCL) != 0 || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      throw std::system_error(errno, std::generic_category(), "exclusive open");
    }
  }
  return fd;
}

// Releases an exclusive port as the detector does: exclusive mode outlives the close otherwise.
inline void ClosePort(UniqueFd& fd) {
  ::ioctl(fd.Get(), TIOCNXCL);
  fd.Reset();
}

inline bool WriteByte(int fd, char byte) { return ::write(fd, &byte, 1) == 1; }

// Everything that arrives within window (a window with nothing is the expected case).
inline std::string ReadAllFor(int fd, std::chrono::milliseconds window) {
  return ReadBytes(fd, 4096, window);
}

// Waits for the port to hang up (the device closed its side). Returns the poll flags seen.
inline short WaitForHangup(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  return p.revents;
}

}  // namespace sim_test

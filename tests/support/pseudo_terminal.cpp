/*
 * Opens a pseudo-terminal pair's master and moves bytes through it with blocking writes and
 * time-limited reads. The constructor leaves the port side unopened and only records its path.
 * Set-up and write failures throw with errno, while reading just returns what it has so far.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvane_test {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) ThrowErrno("posix_openpt");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    // A destructor does not run when its constructor throws, so the master is closed here, and
    // errno is saved because close may overwrite it.
    const int error = errno;
    Close();
    errno = error;
    ThrowErrno("pseudo-terminal set-up");
  }
  portPath_ = name;
}

Pty::~Pty() { Close(); }

void Pty::MakeRaw() {
  termios settings{};
  if (::tcgetattr(master_, &settings) != 0) ThrowErrno("tcgetattr");
  ::cfmakeraw(&settings);
  ::cfsetspeed(&settings, B9600);
  if (::tcsetattr(master_, TCSANOW, &settings) != 0) ThrowErrno("tcsetattr");
}

void Pty::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop sends the rest.
    const ssize_t put = ::write(master_, bytes.data(), bytes.size());
    if (put < 0) ThrowErrno("write to the device side");
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds limit) const {
  return ReadBytes(master_, count, limit);
}

void Pty::Close() {
  if (master_ >= 0) ::close(master_);
  // The -1 makes a second Close, such as the destructor's, do nothing.
  master_ = -1;
}

std::string ReadBytes(int fd, std::size_t count, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    // The cast rounds down: with 2.7 ms left it gives 2 and poll waits up to 3, and below 1 ms it
    // gives 0 and the loop ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // One millisecond more, so that a wait rounded down does not end just short of the limit.
    if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    if ((ready.revents & POLLIN) == 0) break;  // hung up with nothing to read
    char buffer[4096];
    // Never asks for more than is still missing, so later bytes stay queued for the next read.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace corvane_test

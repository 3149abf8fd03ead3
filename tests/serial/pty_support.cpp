#include "pty_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace serialtest {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Points COM names at an empty map for the whole run, before any test starts.
struct EmptyPortMapForTheWholeRun {
  TempDir dir;
  EmptyPortMapForTheWholeRun() { ::setenv("COMM_PORT_DIR", dir.Path().c_str(), 1); }
};
const EmptyPortMapForTheWholeRun emptyPortMap;

int CountEntries(const char* dir) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace

FarSide::FarSide() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) ThrowErrno("posix_openpt");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0)
    ThrowErrno("pseudo-terminal set-up");
  path_ = name;
}

FarSide::~FarSide() { Unplug(); }

void FarSide::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(master_, bytes.data(), bytes.size());
    if (put < 0) ThrowErrno("write to the device side");
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

std::string FarSide::Read(std::size_t count, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const std::size_t want = std::min(sizeof buffer, count - got.size());
    const ssize_t n = ::read(master_, buffer, want);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

termios2 FarSide::DeviceSettings() const {
  termios2 settings{};
  if (::ioctl(master_, TCGETS2, &settings) != 0) ThrowErrno("TCGETS2 on the device side");
  return settings;
}

void FarSide::Unplug() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

PortDirectory::PortDirectory() {
  if (const char* now = std::getenv("COMM_PORT_DIR")) previous_ = now;
  ::setenv("COMM_PORT_DIR", dir_.Path().c_str(), 1);
}

PortDirectory::~PortDirectory() {
  if (previous_)
    ::setenv("COMM_PORT_DIR", previous_->c_str(), 1);
  else
    ::unsetenv("COMM_PORT_DIR");
}

std::string PortDirectory::Link(unsigned number, const std::string& target) {
  const std::string entry = dir_ / ("com" + std::to_string(number));
  if (::symlink(target.c_str(), entry.c_str()) != 0) ThrowErrno("symlink");
  return entry;
}

winapi::HANDLE OpenAsComponent(const char* name) {
  using namespace winapi;
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

std::string Describe(const winapi::DCB& block) {
  char text[320];
  std::snprintf(text, sizeof text,
                "DCBlength=%u BaudRate=%u Flags=0x%08X wReserved=%u XonLim=%u XoffLim=%u "
                "ByteSize=%u Parity=%u StopBits=%u XonChar=%d XoffChar=%d ErrorChar=%d "
                "EofChar=%d EvtChar=%d wReserved1=%u",
                block.DCBlength, block.BaudRate, block.Flags, block.wReserved, block.XonLim,
                block.XoffLim, block.ByteSize, block.Parity, block.StopBits, block.XonChar,
                block.XoffChar, block.ErrorChar, block.EofChar, block.EvtChar, block.wReserved1);
  return text;
}

long InputCount(winapi::HANDLE port) {
  winapi::DWORD errors = 0;
  winapi::COMSTAT status{};
  if (!winapi::ClearCommError(port, &errors, &status)) return -1;
  return static_cast<long>(status.cbInQue);
}

int CountOpenDescriptors() { return CountEntries("/proc/self/fd"); }

int CountThreads() { return CountEntries("/proc/self/task"); }

std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace serialtest

// Close when no event can be signalled: every write to an event's descriptor (eventfd) fails, so
// no sleeping thread is woken by one. Close must end all the same, within its limits.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "comm/CommPort.h"
#include "port_map.h"
#include "pseudo_terminal.h"
#include "wait_until.h"

namespace {

std::atomic<bool> eventWritesFail{false};

bool IsEventFd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 &&
         std::string(target, static_cast<std::size_t>(length)) == "anon_inode:[eventfd]";
}

}  // namespace

// This program's write: an event's descriptor refuses it while eventWritesFail holds.
extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto next = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  if (eventWritesFail.load() && IsEventFd(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, size);
}

namespace {

using namespace std::chrono_literals;

TEST(LostWake, CloseEndsWhenNoEventCanBeSignalled) {
  corvane_test::PortMap portMap;
  corvane_test::Pty device;
  device.MakeRaw();
  portMap.Link(7, device.portPath());
  comm::TComm port(nullptr);
  port.SetDeviceName("COM7");
  port.Open();
  // The monitor asleep in its wait for the next comm event.
  std::this_thread::sleep_for(200ms);
  eventWritesFail = true;
  // A Close that never ends cannot be left behind: the watchdog ends the test program.
  std::atomic<bool> closed{false};
  std::thread watchdog([&] {
    if (corvane_test::WaitUntil([&] { return closed.load(); }, 20s)) return;
    std::fprintf(stderr, "Close waited without a limit\n");
    std::_Exit(1);
  });
  port.Close();
  closed = true;
  eventWritesFail = false;
  watchdog.join();
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace

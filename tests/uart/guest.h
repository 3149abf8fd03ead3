// What the tests on a real UART need: knowing they are in the guest, the guest's wiring, the
// driver seen directly (modem lines, loopback, output queue), and running a program.
//
// The guest's wiring, made by scripts/qemu/test-uart.sh:
//   ttyS0  COM1  the console
//   ttyS1  COM2  a simulated Corvane on the host (corvane-sim --attach on QEMU's socket)
//   ttyS2  COM3  nothing attached: the loopback tests run here
//   ttyS3  COM4  the host's break helper: every "B" it receives is answered with a break
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "qemu_guest.h"
#include "rtl/synchronize.h"
#include "wait_until.h"

namespace uart_test {

using namespace std::chrono_literals;

inline constexpr const char* kConsolePort = "/dev/ttyS0";
inline constexpr const char* kDevicePort = "/dev/ttyS1";
inline constexpr const char* kLoopPort = "/dev/ttyS2";
inline constexpr const char* kBreakPort = "/dev/ttyS3";

// Bits of TIOCMGET/TIOCMBIS the C library's headers do not name: the 16550's two spare outputs
// and its loopback switch.
inline constexpr int kOut1Line = 0x2000;
inline constexpr int kOut2Line = 0x4000;
inline constexpr int kLoopbackLine = 0x8000;

inline bool InGuest() { return qemu_guest::InGuest("CORVANE_UART_GUEST", "corvane.uart_guest=1"); }

inline constexpr const char* kNotInGuest =
    "runs only inside the QEMU guest of scripts/qemu/test-uart.sh, on its emulated UARTs";

// Every test here starts with this: anywhere but in the guest it skips.
class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << kNotInGuest;
  }
};

// Waits on the main thread serve its synchronised calls (the component's events) with a loose
// limit: the guest runs under emulation.
constexpr auto kGuestLimit = 10s;
using corvane_test::WaitOut;
using corvane_test::WaitUntil;

// The port seen directly by the driver, beside the component's own opening (root passes the
// exclusive claim; our lock is advisory): its modem lines, loopback and output queue.
class DriverView {
 public:
  explicit DriverView(const char* path)
      : fd_(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  }
  ~DriverView() { Close(); }
  DriverView(const DriverView&) = delete;
  DriverView& operator=(const DriverView&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Lines() const {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0)
      throw std::system_error(errno, std::generic_category(), "TIOCMGET");
    return lines;
  }
  void SetLines(int lines, bool on) const {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &lines) != 0)
      throw std::system_error(errno, std::generic_category(), "TIOCMBIS/TIOCMBIC");
  }
  void Loopback(bool on) const { SetLines(kLoopbackLine, on); }
  int OutputQueue() const {
    int unsent = 0;
    if (::ioctl(fd_, TIOCOUTQ, &unsent) != 0)
      throw std::system_error(errno, std::generic_category(), "TIOCOUTQ");
    return unsent;
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

using qemu_guest::ProgramRun;
using qemu_guest::RunCommand;

}  // namespace uart_test

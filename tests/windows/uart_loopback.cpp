// uart_loopback DEVICE: puts a UART into its loopback mode, where its modem outputs come back
// as its inputs (DTR as DSR, RTS as CTS) and what it sends is received again, and holds it
// there while the Windows tests run on it under Wine in the QEMU guest; no Windows service can
// switch a UART's loopback. Prints "loopback DEVICE" once it is on; on SIGTERM or SIGINT it
// switches the loopback off and ends (status 0). Linux only, run only in the guest.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The 16550's loopback switch in TIOCMBIS/TIOCMBIC, which the C library's headers do not name.
constexpr int kLoopbackLine = 0x8000;

int SetLoopback(int fd, bool on) {
  int line = kLoopbackLine;
  return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: uart_loopback DEVICE\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "uart_loopback: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int lines = 0;
  if (SetLoopback(fd, true) != 0 || ::ioctl(fd, TIOCMGET, &lines) != 0) {
    std::fprintf(stderr, "uart_loopback: %s: no loopback: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("loopback %s\n", argv[1]);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  SetLoopback(fd, false);
  ::close(fd);
  return 0;
}

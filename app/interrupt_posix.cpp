// Ctrl+C on POSIX systems: the signals blocked and read from a signal descriptor.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "interrupt.h"

namespace cli {

namespace {

// Ctrl+C and SIGTERM are blocked in every thread and read from a signal descriptor instead of
// being handled: a handler would cut a system call of the component short (EINTR) on whichever
// thread it ran, and that call would fail as if the device had.
int signalFd = -1;
bool interrupted = false;

}  // namespace

void CatchInterrupt() {
  if (signalFd >= 0) return;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Before the first port is opened: the monitor threads inherit the mask.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool Interrupted() {
  signalfd_siginfo info{};
  if (!interrupted && signalFd >= 0 && ::read(signalFd, &info, sizeof info) > 0) interrupted = true;
  return interrupted;
}

// A signal stays in the descriptor until Interrupted reads it.
int InterruptDescriptor() { return signalFd; }

}  // namespace cli

// Ctrl+C on POSIX systems: the signals blocked and read from a signal descriptor.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include "interrupt.h"

namespace cli {

namespace {

// Ctrl+C, SIGTERM and a hang-up of the terminal are blocked in every thread and read from a
// signal descriptor instead of being handled: a handler would cut a system call of the
// component short (EINTR) on whichever thread it ran, and that call would fail as if the device
// had.
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
int signalFd = -1;
bool caught = false;
volatile std::sig_atomic_t interrupted = 0;

void NoteInterrupt(int) { interrupted = 1; }

}  // namespace

void CatchInterrupt() {
  if (caught) return;
  caught = true;
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kCaught) sigaddset(&signals, signal);
  // Before the first port is opened: the monitor threads inherit the mask.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd >= 0) return;
  // Without a descriptor (no memory, no descriptor left) the signals are handled instead, calls
  // they cut short going on (SA_RESTART; the component retries the rest), and the waits look at
  // the flag often (InterruptDescriptor is -1): left blocked, they could end the program only by
  // SIGKILL, with its ports left open.
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCaught) ::sigaction(signal, &action, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool Interrupted() {
  signalfd_siginfo info{};
  if (interrupted == 0 && signalFd >= 0 && ::read(signalFd, &info, sizeof info) > 0)
    interrupted = 1;
  return interrupted != 0;
}

// A signal stays in the descriptor until Interrupted reads it.
int InterruptDescriptor() { return signalFd; }

}  // namespace cli

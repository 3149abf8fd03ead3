// A device's close that never waits for output the device does not take.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "posix_internal.h"

namespace winapi::posix {

namespace {

// The signal that cuts a close() short; SIGRTMIN + 5 is used for nothing else here. Its handler
// does nothing: what matters is that it is caught, and without SA_RESTART, so the kernel's wait
// in close() ends.
int CloseSignal() {
  static const int signal = [] {
    const int number = SIGRTMIN + 5;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    return number;
  }();
  return signal;
}

// How often the closing thread is signalled while its close() runs: a signal that came just
// before the kernel began to wait is followed by another one.
constexpr long kSignalIntervalNs = 10'000'000;

}  // namespace

void CloseWithoutWaiting(int fd) {
  int unsent = 0;
  if (::ioctl(fd, TIOCOUTQ, &unsent) != 0 || unsent <= 0) {
    ::close(fd);
    return;
  }
  // Output the driver kept although it was flushed (cdc_acm keeps what it has handed to the
  // device): close() would wait the port's closing wait for it, which only CAP_SYS_ADMIN may
  // change. A caught signal ends that wait; the close goes on to shut the port down and drops
  // the output. The signal goes to this thread only, from a timer of its own.
  const int signal = CloseSignal();
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event._sigev_un._tid = ::gettid();  // the C library names no field for the thread
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    ::close(fd);
    return;
  }
  sigset_t only;
  sigset_t before;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
  const itimerspec every{{0, kSignalIntervalNs}, {0, kSignalIntervalNs}};
  ::timer_settime(timer, 0, &every, nullptr);
  ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
  ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace winapi::posix

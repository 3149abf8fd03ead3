// LD_PRELOAD shim for the libserialport contender of bench_serial: a pseudo-terminal has no
// modem lines, and its driver answers TIOCMGET, TIOCMBIS, TIOCMBIC and TIOCGSERIAL with ENOTTY,
// which makes sp_open give up. For the one pty the peer names, this shim answers those four
// instead as a UART with every line low would: no lines set, setting and clearing lines does
// nothing, serial info of an unknown port type.
//
// Every ioctl goes to the system first; only a call that failed with ENOTTY on that pty is
// answered here. The failed system call stays in the peer's time (a UART would have taken one
// too); what the shim adds after it (an fstat and the answer) is clocked and handed to the peer,
// which takes it out of its samples.
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction systemIoctl;
dev_t answeredDevice;
bool answering;
std::uint64_t addedNanoseconds;

__attribute__((constructor)) void FindSystemIoctl() {
  systemIoctl = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
}

std::uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

bool IsModemRequest(unsigned long request) {
  return request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC ||
         request == TIOCGSERIAL;
}

}  // namespace

extern "C" {

// Called by the peer (found with dlsym) with the pty's device number before it opens anything.
__attribute__((visibility("default"))) void bench_shim_answer_for(dev_t device) {
  answeredDevice = device;
  answering = true;
}

// Nanoseconds the shim has spent on its own answers so far.
__attribute__((visibility("default"))) std::uint64_t bench_shim_added_nanoseconds() {
  return addedNanoseconds;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);

  if (systemIoctl == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = systemIoctl(fd, request, argument);
  if (result == 0 || errno != ENOTTY || !answering || !IsModemRequest(request)) return result;

  const std::uint64_t start = Now();
  struct stat status {};
  int answered = -1;
  if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == answeredDevice) {
    if (request == TIOCMGET) *static_cast<int*>(argument) = 0;
    if (request == TIOCGSERIAL) std::memset(argument, 0, sizeof(serial_struct));
    answered = 0;
  }
  addedNanoseconds += Now() - start;
  if (answered != 0) errno = ENOTTY;
  return answered;
}

}  // extern "C"

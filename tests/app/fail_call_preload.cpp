// Loaded into corvane-detect with LD_PRELOAD: fails one system call the way a user's machine can
// make it fail, for the tests of what the program does then. CORVANE_FAIL_CALL names the call
// (flock, ioctl, signalfd, inotify_init1, pthread_create), CORVANE_FAIL_ERRNO the error number,
// and CORVANE_FAIL_EVERY which calls fail: 1 (the default) every call, 2 every other one (the
// first, the third, ...), so that a call made again succeeds.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> calls{0};

// Whether this call of name fails; then errno is set.
bool Fails(const char* name) {
  const char* armed = std::getenv("CORVANE_FAIL_CALL");
  if (armed == nullptr || std::strcmp(armed, name) != 0) return false;
  const char* every = std::getenv("CORVANE_FAIL_EVERY");
  const long period = every != nullptr ? std::atol(every) : 1;
  if (period > 1 && calls.fetch_add(1) % period != 0) return false;
  const char* error = std::getenv("CORVANE_FAIL_ERRNO");
  errno = error != nullptr ? std::atoi(error) : EIO;
  return true;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
  static const auto next = Next<int (*)(int, int)>("flock");
  return Fails("flock") ? -1 : next(fd, operation);
}

int ioctl(int fd, unsigned long request, ...) {
  static const auto next = Next<int (*)(int, unsigned long, void*)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Fails("ioctl") ? -1 : next(fd, request, argument);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
  static const auto next = Next<int (*)(int, const sigset_t*, int)>("signalfd");
  return Fails("signalfd") ? -1 : next(fd, mask, flags);
}

int inotify_init1(int flags) {
  static const auto next = Next<int (*)(int)>("inotify_init1");
  return Fails("inotify_init1") ? -1 : next(flags);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                   void* argument) {
  static const auto next =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return Fails("pthread_create") ? errno : next(thread, attributes, body, argument);
}

}  // extern "C"

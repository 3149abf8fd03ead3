// An LD_PRELOAD interposer for the edge sweep: it fails one libc call of the program it is loaded
// into, chosen by the function and the place in the program's own code that made it, with a
// given errno. A call's place is the first return address of its stack inside the main program,
// so a call that std::filesystem or libstdc++ makes for the program counts where the program
// asked for it. Calls the program's own code did not make (the loader's, libc's start) pass.
//
//   CORVANE_FAIL_LOG=FILE    each distinct "function place" once, in the order first made; and
//                            "failed function place" when the failure was made
//   CORVANE_FAIL_CALL=NAME   with CORVANE_FAIL_PLACE=HEX and CORVANE_FAIL_ERRNO=N: the first call
//                            of NAME from that place fails with N (pthread_create returns N; a
//                            read with N = 0 gives 0 bytes and no error)
//
// Under AddressSanitizer the runtime comes first in LD_PRELOAD: its interceptors find these
// functions as their "real" ones, and these find libc's.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

struct Range {
  uintptr_t base = 0, first = ~uintptr_t{0}, last = 0;
};
Range program;

int MainProgram(dl_phdr_info* info, size_t, void* found) {
  auto* range = static_cast<Range*>(found);
  range->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (start < range->first) range->first = start;
    if (start + header.p_memsz > range->last) range->last = start + header.p_memsz;
  }
  return 1;  // the first entry is the program itself
}

thread_local bool inside = false;  // our own bookkeeping's calls pass through
std::mutex lock;
const char* failName = nullptr;
uintptr_t failPlace = 0;
int failErrno = 0;
std::atomic<bool> failed{false};
int logFd = -1;
constexpr int kMostPlaces = 4096;
struct Seen {
  const char* name;
  uintptr_t place;
} seen[kMostPlaces];
int seenCount = 0;

__attribute__((constructor)) void Start() {
  inside = true;
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not inside a call of the program
  dl_iterate_phdr(MainProgram, &program);
  if (const char* log = getenv("CORVANE_FAIL_LOG"))
    logFd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  failName = getenv("CORVANE_FAIL_CALL");
  if (const char* place = getenv("CORVANE_FAIL_PLACE")) failPlace = strtoull(place, nullptr, 16);
  if (const char* number = getenv("CORVANE_FAIL_ERRNO")) failErrno = atoi(number);
  inside = false;
}

void Log(const char* prefix, const char* name, uintptr_t place) {
  if (logFd < 0) return;
  char line[128];
  const int n =
      snprintf(line, sizeof line, "%s%s %lx\n", prefix, name, static_cast<unsigned long>(place));
  if (n > 0) syscall(SYS_write, logFd, line, static_cast<size_t>(n));
}

// Whether this call of name is the one to fail; records its place when first seen.
bool ShouldFail(const char* name) {
  if (inside) return false;
  inside = true;
  void* frames[48];
  const int depth = backtrace(frames, 48);
  uintptr_t place = 0;
  for (int i = 1; i < depth; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    if (address >= program.first && address < program.last) {
      place = address - program.base;
      break;
    }
  }
  bool fail = false;
  if (place != 0) {
    std::lock_guard<std::mutex> hold(lock);
    bool known = false;
    for (int i = 0; i < seenCount && !known; ++i)
      known = seen[i].place == place && strcmp(seen[i].name, name) == 0;
    if (!known && seenCount < kMostPlaces) {
      seen[seenCount++] = {name, place};
      Log("", name, place);
    }
    if (failName != nullptr && place == failPlace && strcmp(failName, name) == 0 &&
        !failed.exchange(true)) {
      fail = true;
      Log("failed ", name, place);
    }
  }
  inside = false;
  return fail;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each function: when chosen, it fails as libc reports that failure; otherwise libc's.
#define FAIL_OR(name, failure) \
  if (ShouldFail(#name)) {     \
    errno = failErrno;         \
    return failure;            \
  }
#define REAL(name) static const auto real = Real<decltype(&::name)>(#name)
// The mode argument of the open calls, there only when their flags may create a file.
#define OPEN_MODE(flags)                                                                 \
  va_list args;                                                                          \
  va_start(args, flags);                                                                 \
  const mode_t mode = ((flags) & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0; \
  va_end(args)

extern "C" {

int open(const char* path, int flags, ...) {
  REAL(open);
  OPEN_MODE(flags);
  FAIL_OR(open, -1);
  return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  REAL(open64);
  OPEN_MODE(flags);
  FAIL_OR(open, -1);
  return real(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  OPEN_MODE(flags);
  FAIL_OR(open, -1);
  return real(dir, path, flags, mode);
}
int close(int fd) {
  REAL(close);
  // Linux releases the descriptor whatever close reports.
  if (ShouldFail("close")) {
    real(fd);
    errno = failErrno;
    return -1;
  }
  return real(fd);
}
int ioctl(int fd, unsigned long request, ...) {
  REAL(ioctl);
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  FAIL_OR(ioctl, -1);
  return real(fd, request, argument);
}
ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  // errno 0 chosen: the read gives nothing and no error, as at a hang-up.
  if (ShouldFail("read")) {
    errno = failErrno;
    return failErrno == 0 ? 0 : -1;
  }
  return real(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  FAIL_OR(write, -1);
  return real(fd, buffer, count);
}
int poll(pollfd* fds, nfds_t count, int timeout) {
  REAL(poll);
  FAIL_OR(poll, -1);
  return real(fds, count, timeout);
}
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  REAL(ppoll);
  FAIL_OR(poll, -1);
  return real(fds, count, timeout, mask);
}
int flock(int fd, int operation) {
  REAL(flock);
  // An unlock is a call of its own: its failure may not refuse anything.
  if (ShouldFail((operation & LOCK_UN) != 0 ? "flock(LOCK_UN)" : "flock")) {
    errno = failErrno;
    return -1;
  }
  return real(fd, operation);
}
int eventfd(unsigned int value, int flags) {
  REAL(eventfd);
  FAIL_OR(eventfd, -1);
  return real(value, flags);
}
int fstat(int fd, struct stat* status) {
  REAL(fstat);
  FAIL_OR(fstat, -1);
  return real(fd, status);
}
int stat(const char* path, struct stat* status) {
  REAL(stat);
  FAIL_OR(stat, -1);
  return real(path, status);
}
int lstat(const char* path, struct stat* status) {
  REAL(lstat);
  FAIL_OR(stat, -1);
  return real(path, status);
}
int fstatat(int dir, const char* path, struct stat* status, int flags) {
  REAL(fstatat);
  FAIL_OR(stat, -1);
  return real(dir, path, status, flags);
}
char* realpath(const char* path, char* resolved) {
  REAL(realpath);
  FAIL_OR(realpath, nullptr);
  return real(path, resolved);
}
ssize_t readlink(const char* path, char* buffer, size_t size) {
  REAL(readlink);
  FAIL_OR(readlink, -1);
  return real(path, buffer, size);
}
DIR* opendir(const char* path) {
  REAL(opendir);
  FAIL_OR(opendir, nullptr);
  return real(path);
}
DIR* fdopendir(int fd) {
  REAL(fdopendir);
  FAIL_OR(opendir, nullptr);
  return real(fd);
}
dirent* readdir(DIR* dir) {
  REAL(readdir);
  FAIL_OR(readdir, nullptr);
  return real(dir);
}
dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  FAIL_OR(readdir, nullptr);
  return real(dir);
}
int inotify_init1(int flags) {
  REAL(inotify_init1);
  FAIL_OR(inotify_init1, -1);
  return real(flags);
}
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  REAL(inotify_add_watch);
  FAIL_OR(inotify_add_watch, -1);
  return real(fd, path, mask);
}
int signalfd(int fd, const sigset_t* mask, int flags) {
  REAL(signalfd);
  FAIL_OR(signalfd, -1);
  return real(fd, mask, flags);
}
int timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
  REAL(timer_create);
  FAIL_OR(timer_create, -1);
  return real(clock, event, timer);
}
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  REAL(pthread_create);
  if (ShouldFail("pthread_create")) return failErrno;
  return real(thread, attributes, start, argument);
}
int tcgetattr(int fd, termios* settings) {
  REAL(tcgetattr);
  FAIL_OR(tcgetattr, -1);
  return real(fd, settings);
}
int tcsetattr(int fd, int when, const termios* settings) {
  REAL(tcsetattr);
  FAIL_OR(tcsetattr, -1);
  return real(fd, when, settings);
}
int tcflush(int fd, int queue) {
  REAL(tcflush);
  FAIL_OR(tcflush, -1);
  return real(fd, queue);
}
int access(const char* path, int mode) {
  REAL(access);
  FAIL_OR(access, -1);
  return real(path, mode);
}

}  // extern "C"

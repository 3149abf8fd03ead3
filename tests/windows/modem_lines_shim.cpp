// A preload library for the Windows tests under Wine: it gives pseudo-terminals modem lines,
// or only counts how often they are asked for.
//
// Wine's comm-event wait asks the device for its modem lines before it waits, and a pty refuses
// that (ENOTTY), so under Wine every WaitCommEvent on a pty fails at once with 995 and no line
// event ever arrives. Loaded into the Wine process with LD_PRELOAD:
//   CORVANE_MODEM_LINES=on       the modem-line requests on ptys are answered here (the lines
//                                stay as set, DSR/CTS/CD held on), so line events arrive as on
//                                Windows;
//   CORVANE_MODEM_LINES=observe  they go to the system as usual (and fail): Wine behaves as
//                                without the library.
// Either way, when CORVANE_MODEM_LINES_COUNT names a file, it holds the number of modem-status
// reads on ptys so far: Wine makes them when it starts a comm-event wait (and while one is
// pending), so a test can see a monitor that retries a failing wait. Every other request, and
// every request on anything but a pty, goes to the system unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using IoctlFunction = int (*)(int, unsigned long, void*);

// Unix98 pty devices have the majors 136 to 143.
bool IsPty(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned int deviceMajor = major(status.st_rdev);
  return deviceMajor >= 136 && deviceMajor <= 143;
}

bool Answering() {
  static const bool answering = [] {
    const char* mode = std::getenv("CORVANE_MODEM_LINES");
    return mode == nullptr || std::strcmp(mode, "observe") != 0;
  }();
  return answering;
}

// Replaces the count file at once (a new file renamed over the old one), so a reader never
// sees it half written. A failure only loses this count.
void PublishCount(int count) {
  const char* path = std::getenv("CORVANE_MODEM_LINES_COUNT");
  if (path == nullptr || *path == '\0') return;
  char staging[4096];
  if (std::snprintf(staging, sizeof staging, "%s.%d", path, static_cast<int>(getpid())) >=
      static_cast<int>(sizeof staging))
    return;
  const int fd = open(staging, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%d\n", count);
  const bool written = length > 0 && write(fd, text, static_cast<size_t>(length)) == length;
  close(fd);
  if (!written || rename(staging, path) != 0) unlink(staging);
}

std::atomic<int> statusReads{0};

// One set of lines for every pty of the process: enough for a test that opens one port.
std::atomic<int> lines{TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR};

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);

  const bool modemRequest =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modemRequest || argument == nullptr || !IsPty(fd)) return next(fd, request, argument);

  if (request == TIOCMGET) PublishCount(++statusReads);
  if (!Answering()) return next(fd, request, argument);
  auto* bits = static_cast<int*>(argument);
  switch (request) {
    case TIOCMGET:
      *bits = lines.load();
      break;
    case TIOCMSET:
      lines.store(*bits);
      break;
    case TIOCMBIS:
      lines.fetch_or(*bits);
      break;
    default:  // TIOCMBIC
      lines.fetch_and(~*bits);
      break;
  }
  return 0;
}

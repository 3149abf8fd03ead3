#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rtl/thread_priority.h"

namespace rtl {

// Linux keeps a nice value per thread; a new thread inherits its creator's.
PlatformThread CurrentPlatformThread() {
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return PlatformThread{tid, (nice == -1 && errno != 0) ? 0 : nice};
}

// Each level is a nice offset from the level the thread started with. Raising it needs
// CAP_SYS_NICE or a nice limit that allows it.
bool ApplyPriority(const PlatformThread& thread, TThreadPriority priority) {
  const int base = thread.startLevel;
  int nice = base;
  switch (priority) {
    case TThreadPriority::Idle:
      nice = 19;
      break;
    case TThreadPriority::Lowest:
      nice = base + 10;
      break;
    case TThreadPriority::BelowNormal:
      nice = base + 5;
      break;
    case TThreadPriority::Normal:
      break;
    case TThreadPriority::AboveNormal:
      nice = base - 5;
      break;
    case TThreadPriority::Highest:
      nice = base - 10;
      break;
    case TThreadPriority::TimeCritical:
      nice = -20;
      break;
  }
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread.id), std::clamp(nice, -20, 19)) == 0;
}

}  // namespace rtl

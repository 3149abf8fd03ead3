/*
 * Identifies a thread by its id and opens a short-lived handle for each level change.
 */
#include "rtl/thread_priority.h"
#include "windows_include.h"

namespace rtl {

PlatformThread CurrentPlatformThread() {
  // ApplyPriority below sets absolute levels and does not read startLevel, so 0 will do.
  return PlatformThread{static_cast<long>(GetCurrentThreadId()), 0};
}

// Windows takes the levels as they are.
bool ApplyPriority(const PlatformThread& thread, TThreadPriority priority) {
  HANDLE handle = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(thread.id));
  if (handle == nullptr) return false;
  const bool applied = SetThreadPriority(handle, static_cast<int>(priority)) != FALSE;
  CloseHandle(handle);
  return applied;
}

}  // namespace rtl

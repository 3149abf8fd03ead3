// Scheduling levels of threads: the part of the thread facility that differs per platform
// (thread_priority_<platform>.cpp, chosen by the build).
#pragma once

namespace rtl {

// Levels relative to the normal level, with the values of the platform's THREAD_PRIORITY_*
// constants (Highest is two levels above normal, only TimeCritical is higher).
enum class TThreadPriority : int {
  Idle = -15,
  Lowest = -2,
  BelowNormal = -1,
  Normal = 0,
  AboveNormal = 1,
  Highest = 2,
  TimeCritical = 15,
};

// The calling platform thread, as the platform's scheduler names it, and the level it started
// with.
struct PlatformThread {
  long id;
  int startLevel;
};
PlatformThread CurrentPlatformThread();

// Sets the thread's level; false when the platform refuses (raising it needs rights the
// process may not have), and the thread keeps the level it has.
bool ApplyPriority(const PlatformThread& thread, TThreadPriority priority);

}  // namespace rtl

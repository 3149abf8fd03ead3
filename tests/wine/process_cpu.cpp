/*
 * Adds up the kernel and user CPU time of the calling process; -1 means the query failed.
 */
#include "process_cpu.h"

#include "windows_include.h"

namespace {

// FILETIME counts 100 ns units.
std::int64_t Milliseconds(const FILETIME& time) {
  const auto units = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(units / 10000);
}

}  // namespace

std::int64_t ProcessCpuMilliseconds() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  // Each part is cut to whole milliseconds first, so the sum may read 1 ms low.
  return Milliseconds(kernel) + Milliseconds(user);
}

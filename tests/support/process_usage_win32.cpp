// The Windows backend of process_usage.h: std::clock measures wall time there, GetProcessTimes the
// processor's. Kept in a file of its own: <windows.h> defines macros over the names of the
// serial services' header.
#include <cstdint>

#include "process_usage.h"
#include "windows_include.h"

namespace corvane_test {
namespace {

// FILETIME counts 100 ns units.
std::chrono::microseconds Microseconds(const FILETIME& time) {
  const auto units = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return std::chrono::microseconds(units / 10);
}

}  // namespace

std::chrono::microseconds ProcessCpuTime() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::chrono::microseconds(-1);
  }
  return Microseconds(kernel) + Microseconds(user);
}

}  // namespace corvane_test

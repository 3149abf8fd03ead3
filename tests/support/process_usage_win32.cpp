// The Windows backend of process_usage.h: std::clock measures wall time there, GetProcessTimes the
// processor's; the threads are counted in the system's snapshot of them. Kept in a file of its own:
// <windows.h> defines macros over the names of the serial services' header.
#include <cstdint>

#include "process_usage.h"
#include "windows_include.h"
// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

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

// The system lists the threads of every process; this one's are counted.
int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace corvane_test

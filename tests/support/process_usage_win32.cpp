// The Windows backend of process_usage.h: std::clock measures wall time there, GetProcessTimes the
// processor's; the threads are counted in the system's snapshot of them. Kept in a file of its own:
// <windows.h> defines macros over the names of the serial services' header.
#include <process.h>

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

namespace {

// The module an address lies in; nullptr for none.
HMODULE ModuleOf(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                static_cast<LPCSTR>(address), &module))
    return nullptr;
  return module;
}

// Where a thread began, as the system keeps it (its information class 9); nullptr when it
// cannot be read.
const void* StartAddress(DWORD threadId) {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  constexpr int kStartAddress = 9;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (thread == nullptr) return nullptr;
  void* start = nullptr;
  if (query == nullptr || query(thread, kStartAddress, &start, sizeof start, nullptr) != 0)
    start = nullptr;
  CloseHandle(thread);
  return start;
}

}  // namespace

// The main thread and the threads started through the C runtime, as std::thread starts every
// thread. Threads that others start for themselves are left out: the test framework's (one that
// watches each thread which used its per-thread records), a thread pool's, Wine's own; they
// come and go on their own time and begin in other code.
int ThreadCount() {
  static const HMODULE runtime = ModuleOf(reinterpret_cast<const void*>(&_beginthreadex));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 1;  // the main thread, which the system starts
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self && ModuleOf(StartAddress(entry.th32ThreadID)) == runtime)
      ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace corvane_test

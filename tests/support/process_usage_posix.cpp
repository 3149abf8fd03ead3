#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process_usage.h"

namespace corvane_test {
namespace {

std::chrono::microseconds CpuClock(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

int CountEntries(const char* dir) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace

std::chrono::microseconds ProcessCpuTime() { return CpuClock(CLOCK_PROCESS_CPUTIME_ID); }

std::chrono::microseconds ThreadCpuTime() { return CpuClock(CLOCK_THREAD_CPUTIME_ID); }

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

int ThreadCount() {
  // Under QEMU's user-mode emulation a joined thread's host thread ends a moment after the join:
  // the count is the one two readings agree on.
  int count = CountEntries("/proc/self/task");
  for (int tries = 0; tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int again = CountEntries("/proc/self/task");
    if (again == count) break;
    count = again;
  }
  return count;
}

long ThisThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool AsleepInPoll(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // "running" while the thread runs, otherwise the number of the call it is blocked in first.
  std::ifstream call(task + "/syscall");
  long number = -1;
  if (!(call >> number)) return false;
    // arm64, like every newer Linux port, has ppoll only.
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  if (number == SYS_ppoll) return true;
  // Under QEMU's user-mode emulation the number is the host's call, in the host's numbering; the
  // kernel function the thread sleeps in is the same on every architecture.
  std::ifstream sleepingIn(task + "/wchan");
  std::string function;
  return static_cast<bool>(sleepingIn >> function) &&
         function.rfind("poll_schedule_timeout", 0) == 0;
}

long TimesSlept(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string word; status >> word;) {
    if (word == key) {
      long count = -1;
      status >> count;
      return count;
    }
  }
  return -1;
}

}  // namespace corvane_test

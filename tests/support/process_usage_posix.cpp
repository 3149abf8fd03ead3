/*
 * Takes processor time from the POSIX CPU clocks, and counts and thread states from Linux's
 * /proc/self. Nothing is kept between calls, so each result is a snapshot. The per-thread queries
 * take the kernel's thread id, as ThisThreadId gives it, because it names the directory under
 * task.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
  // For /proc/self/fd this includes the descriptor the iterator itself holds open, so compare
  // counts with each other.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace

std::chrono::microseconds ProcessCpuTime() { return CpuClock(CLOCK_PROCESS_CPUTIME_ID); }

std::chrono::microseconds ThreadCpuTime() { return CpuClock(CLOCK_THREAD_CPUTIME_ID); }

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

int ThreadCount() { return CountEntries("/proc/self/task"); }

long ThisThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool AsleepInPoll(long tid) {
  // "running" while the thread runs, otherwise the number of the call it is blocked in first.
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // "running" does not parse as a number, so a running thread answers false, as does an unreadable
  // file.
  if (!(call >> number)) return false;
  return number == SYS_poll || number == SYS_ppoll;
}

long TimesSlept(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string word; status >> word;) {
    // Whole words are compared, so nonvoluntary_ctxt_switches: does not match.
    if (word == key) {
      long count = -1;
      status >> count;
      return count;
    }
  }
  return -1;
}

}  // namespace corvane_test

#include <time.h>

#include <filesystem>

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

int ThreadCount() { return CountEntries("/proc/self/task"); }

}  // namespace corvane_test

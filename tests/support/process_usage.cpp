// What process_usage.h says alike for every platform.
#include "process_usage.h"

#include <thread>

namespace corvane_test {
namespace {

// Counted on a thread of its own, which is left out: a sanitizer may start a thread of its own
// along with the program's first one, and lives as long as the program.
int CountTheStartingThreads() {
  int count = 0;
  std::thread([&count] { count = ThreadCount() - 1; }).join();
  return count;
}

const int threadsAtStart = CountTheStartingThreads();

}  // namespace

int ThreadsAtStart() { return threadsAtStart; }

}  // namespace corvane_test

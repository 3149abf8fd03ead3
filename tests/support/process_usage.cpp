// What process_usage.h says alike for every platform.
#include "process_usage.h"

#include <thread>

namespace corvane_test {

int StartingThreads() {
  // Counted on a thread of its own, which is left out: a sanitizer starts a thread of its own
  // along with the program's first one, and keeps it.
  static const int count = [] {
    int counted = 0;
    std::thread([&counted] { counted = ThreadCount() - 1; }).join();
    return counted;
  }();
  return count;
}

}  // namespace corvane_test

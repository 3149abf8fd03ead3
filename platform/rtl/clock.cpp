/*
 * Answers from an installed test function, else from the standard steady clock.
 */
#include "clock.h"

#include <atomic>
#include <chrono>

namespace rtl {
namespace {

std::atomic<MonotonicClock> clockForTests{nullptr};

}  // namespace

void SetMonotonicClockForTests(MonotonicClock clock) { clockForTests.store(clock); }

double MonotonicMs() {
  // Loaded once, so a concurrent reset to nullptr cannot slip between test and call.
  if (const MonotonicClock clock = clockForTests.load(std::memory_order_relaxed)) return clock();
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace rtl

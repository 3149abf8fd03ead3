#include "clock.h"

#include <atomic>
#include <chrono>

namespace rtl {
namespace {

std::atomic<MonotonicClock> clockForTests{nullptr};

}  // namespace

void SetMonotonicClockForTests(MonotonicClock clock) { clockForTests.store(clock); }

double MonotonicDays() {
  if (const MonotonicClock clock = clockForTests.load(std::memory_order_relaxed)) return clock();
  using namespace std::chrono;
  const auto sinceOrigin = steady_clock::now().time_since_epoch();
  return duration<double, std::milli>(sinceOrigin).count() / MSecsPerDay;
}

}  // namespace rtl

#include "rtl/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(MSecsToDays, IsAFractionOfADay) {
  EXPECT_DOUBLE_EQ(rtl::MSecsToDays(500), 500.0 / 86'400'000.0);
  EXPECT_DOUBLE_EQ(rtl::MSecsToDays(86'400'000.0), 1.0);
}

TEST(MonotonicDays, RisesWithRealTime) {
  const double start = rtl::MonotonicDays();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double elapsedMs = (rtl::MonotonicDays() - start) * rtl::MSecsPerDay;
  EXPECT_GE(elapsedMs, 99.0);
  EXPECT_LT(elapsedMs, 5000.0);  // only a hang, not a slow machine
}

TEST(MonotonicDays, NeverGoesBack) {
  double last = rtl::MonotonicDays();
  for (int i = 0; i < 100000; ++i) {
    const double now = rtl::MonotonicDays();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace

#include "rtl/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

#ifndef _WIN32
// The build's calendar seconds hold dates past January 2038. Debian 12's 32-bit ARM C library
// counts them in 32 bits unless built for 64 (cmake/toolchains/linux-armhf.cmake): there every
// time_t of the program (the timers of a close, the waits) would wrap on 19 January 2038. (The
// Windows programs keep no time_t: their waits are the system's millisecond counts.)
TEST(TimeT, HoldsDatesPast2038) {
  EXPECT_GE(sizeof(std::time_t), 8u);
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(sys_days{year{2100} / 3 / 1} + hours{6});
  std::tm utc{};
  ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
  EXPECT_EQ(utc.tm_year + 1900, 2100);
  EXPECT_EQ(utc.tm_mon + 1, 3);
  EXPECT_EQ(utc.tm_mday, 1);
  EXPECT_EQ(utc.tm_hour, 6);
}
#endif

TEST(MonotonicMs, RisesWithRealTime) {
  const double start = rtl::MonotonicMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double elapsedMs = rtl::MonotonicMs() - start;
  EXPECT_GE(elapsedMs, 99.0);
  EXPECT_LT(elapsedMs, 5000.0);  // only a hang, not a slow machine
}

TEST(MonotonicMs, NeverGoesBack) {
  double last = rtl::MonotonicMs();
  for (int i = 0; i < 100000; ++i) {
    const double now = rtl::MonotonicMs();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace

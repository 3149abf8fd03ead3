#include "rtl/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace {

constexpr double kMillisecond = 1.0 / 86'400'000.0;

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return local;
}

TEST(EncodeDateTime, CountsDaysFromTheEndOf1899) {
  EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(1900, 1, 1, 0, 0, 0, 0), 2.0);
  EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(2000, 1, 1, 12, 0, 0, 0), 36526.5);
  EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(2024, 2, 29, 6, 0, 0, 0), 45351.25);  // a leap day
  EXPECT_NEAR(rtl::EncodeDateTime(2000, 1, 1, 0, 0, 0, 500), 36526.0 + 500 * kMillisecond, 1e-12);
  // Before the origin the time of day still counts away from the day's number.
  EXPECT_DOUBLE_EQ(rtl::EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
}

TEST(MSecsToDays, IsAFractionOfADay) {
  EXPECT_DOUBLE_EQ(rtl::MSecsToDays(500), 500.0 / 86'400'000.0);
  EXPECT_DOUBLE_EQ(rtl::MSecsToDays(86'400'000.0), 1.0);
}

// Whole seconds from the clock Now reads (time() may read a coarser clock that lags behind it).
std::time_t WholeSecondsNow() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

TEST(Now, IsTheLocalDateAndTime) {
  const std::time_t before = WholeSecondsNow();
  const double now = rtl::Now();
  const std::time_t after = WholeSecondsNow();
  const std::tm local = LocalTime(before);
  const double expected = rtl::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec, 0);
  // Between the whole second before and the end of the second after.
  EXPECT_GE(now, expected);
  EXPECT_LT(now, expected + static_cast<double>(after - before + 1) / 86400.0);
}

// The calendar seconds Now() converts hold dates past January 2038. Debian 12's 32-bit ARM C
// library counts them in 32 bits unless built for 64 (cmake/toolchains/linux-armhf.cmake): there
// Now() would jump back to 1901 on the 19th of January 2038.
TEST(Now, TheCalendarSecondsHoldDatesPast2038) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(sys_days{year{2100} / 3 / 1} + hours{6});
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  EXPECT_EQ(utc.tm_year + 1900, 2100);
  EXPECT_EQ(utc.tm_mon + 1, 3);
  EXPECT_EQ(utc.tm_mday, 1);
  EXPECT_EQ(utc.tm_hour, 6);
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

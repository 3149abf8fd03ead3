#include "clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace rtl {
namespace {

// Days from 1 January 1970 to the given civil date (Howard Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return local;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      DaysFromCivil(1899, 12, 30);
  const long long msOfDay =
      ((static_cast<long long>(hour) * 60 + minute) * 60 + second) * 1000LL + millisecond;
  // A date before the origin keeps its time of day as a positive fraction counted back from the
  // day's number, as the day count has always done for such dates.
  const double fraction = static_cast<double>(msOfDay) / MSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto seconds = time_point_cast<std::chrono::seconds>(now);
  auto ms = (now - seconds).count();
  std::time_t whole = system_clock::to_time_t(seconds);
  if (ms < 0) {  // before 1970 the remainder comes out negative
    ms += 1000;
    whole -= 1;
  }
  const std::tm local = LocalTime(whole);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(ms));
}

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

// A steady clock counted in days, the unit the scan's deadlines are kept in.
#pragma once

namespace rtl {

inline constexpr double MSecsPerDay = 86'400'000.0;

// A span of milliseconds as a fraction of a day, the unit the clock counts in.
constexpr double MSecsToDays(double milliseconds) { return milliseconds / MSecsPerDay; }

// A steadily rising day count with an arbitrary origin. It is not moved by a change of the wall
// clock or of summer time, so a wait measured on it lasts its span of real time.
double MonotonicDays();
// The same clock in milliseconds.
inline double MonotonicMs() { return MonotonicDays() * MSecsPerDay; }

// For tests only: from now on MonotonicDays returns what `clock` returns (nullptr: the system's
// clock again), so that a test can let the waits measured on it pass at a pace of its own.
// The test's clock must rise steadily as well.
using MonotonicClock = double (*)();
void SetMonotonicClockForTests(MonotonicClock clock);

}  // namespace rtl

// Clocks as day counts: whole days, with the time of day as fraction.
#pragma once

namespace rtl {

// A date and time as days since 30 December 1899, midnight; the time of day is the fraction.
using TDateTime = double;

inline constexpr double MSecsPerDay = 86'400'000.0;

// A span of milliseconds as a fraction of a day, the unit both clocks count in.
constexpr double MSecsToDays(double milliseconds) { return milliseconds / MSecsPerDay; }

// The current local date and time, to the millisecond.
TDateTime Now();

// The days from civil date (proleptic Gregorian calendar) and time of day.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);

// A steadily rising day count with an arbitrary origin. Unlike Now it is not moved by a change of
// the wall clock or of summer time, so a wait measured on it lasts its span of real time.
double MonotonicDays();
// The same clock in milliseconds.
inline double MonotonicMs() { return MonotonicDays() * MSecsPerDay; }

// For tests only: from now on MonotonicDays returns what `clock` returns (nullptr: the system's
// clock again), so that a test can let the waits measured on it pass at a pace of its own.
// The test's clock must rise steadily as well.
using MonotonicClock = double (*)();
void SetMonotonicClockForTests(MonotonicClock clock);

}  // namespace rtl

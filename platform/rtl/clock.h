// A steady clock in milliseconds, the unit every wait of the program is kept in.
#pragma once

namespace rtl {

// A steadily rising count of milliseconds with an arbitrary origin. It is not moved by a change
// of the wall clock or of summer time, so a wait measured on it lasts its span of real time.
double MonotonicMs();

// For tests only: from now on MonotonicMs returns what `clock` returns (nullptr: the system's
// clock again), so that a test can let the waits measured on it pass at a pace of its own.
// The test's clock must rise steadily as well.
using MonotonicClock = double (*)();
void SetMonotonicClockForTests(MonotonicClock clock);

}  // namespace rtl

// The scan's rest between two looks at a port: the thread sleeps, and handles no message.
#pragma once

namespace detector_scan {

// The longest rest: an answer is taken within it of its arrival.
inline constexpr double kLongestPauseMs = 1;

// Sleeps for ms milliseconds, at most kLongestPauseMs; nothing for 0 or less.
void PauseBriefly(double ms);

}  // namespace detector_scan

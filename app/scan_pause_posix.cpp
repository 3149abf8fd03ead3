/*
 * Rests the calling thread through the standard library's sleep.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "scan_pause.h"

namespace detector_scan {

void PauseBriefly(double ms) {
  if (ms <= 0) return;
  // Fractions count: 0.25 asks for 250 us, while 5 is cut to 1 ms.
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(std::min(ms, kLongestPauseMs)));
}

}  // namespace detector_scan

#include "scan_pause.h"
#include "windows_include.h"
// After <windows.h>, which it builds on.
#include <mmsystem.h>

namespace detector_scan {

// Windows ends a sleep at a tick of its timer, every 15.6 ms unless a program asks for finer
// ticks; the scan asks only for as long as it sleeps. Sleep counts whole milliseconds.
void PauseBriefly(double ms) {
  if (ms <= 0) return;
  timeBeginPeriod(1);
  Sleep(1);
  timeEndPeriod(1);
}

}  // namespace detector_scan

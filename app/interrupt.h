// Ctrl+C for corvane-detect and the window program: from CatchInterrupt on, Ctrl+C (SIGINT,
// SIGTERM, SIGHUP; the console's break on Windows) ends a wait or a scan, and the program then
// closes its ports, which gives them back their settings, and ends.
#pragma once

namespace cli {

// Call it before any thread is started.
void CatchInterrupt();
bool Interrupted();

// What a wait sleeps on to wake at Ctrl+C, once CatchInterrupt has run: a descriptor that turns
// readable (POSIX; -1 before, and where none could be had: a wait then looks at Interrupted
// every kInterruptLookMs), or an event that is set (Windows, as a HANDLE; null before).
#ifdef _WIN32
void* InterruptEvent();
// Only --wait catches the console's break: a scan on Windows leaves nothing to give back.
inline constexpr bool kCatchInEveryScan = false;
#else
// Every scan catches the signals: only its Close gives a port back the settings it had.
inline constexpr bool kCatchInEveryScan = true;
int InterruptDescriptor();
constexpr int kInterruptLookMs = 100;
#endif

}  // namespace cli

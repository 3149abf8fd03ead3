// Ctrl+C for corvane-detect: from CatchInterrupt on, Ctrl+C (SIGINT, SIGTERM; the console's
// break on Windows) ends a wait or a scan, and the program then closes its ports and ends.
#pragma once

namespace cli {

// Call it before any thread is started.
void CatchInterrupt();
bool Interrupted();

// What a wait sleeps on to wake at Ctrl+C, once CatchInterrupt has run: a descriptor that turns
// readable (POSIX; -1 before), or an event that is set (Windows, as a HANDLE; null before).
#ifdef _WIN32
void* InterruptEvent();
#else
int InterruptDescriptor();
#endif

}  // namespace cli

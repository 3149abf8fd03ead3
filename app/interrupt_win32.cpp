// Ctrl+C on Windows: the console's break, told by its handler thread through a flag and an
// event.
#include <atomic>

#include "interrupt.h"
#include "windows_include.h"

namespace cli {

namespace {

std::atomic<bool> interrupted{false};
::HANDLE interruptEvent = nullptr;  // set by the console's handler thread

::BOOL WINAPI OnConsoleBreak(::DWORD) {
  interrupted.store(true);
  if (interruptEvent != nullptr) ::SetEvent(interruptEvent);
  return TRUE;  // handled: the program ends on its own, closing its ports
}

}  // namespace

void CatchInterrupt() {
  if (interruptEvent == nullptr) interruptEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
}

bool Interrupted() { return interrupted.load(); }

void* InterruptEvent() { return interruptEvent; }

}  // namespace cli

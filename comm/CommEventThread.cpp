#include "comm/CommEventThread.h"

#include <chrono>
#include <thread>

namespace comm {
namespace {

using namespace winapi;
using Clock = std::chrono::steady_clock;

// A wait that ends with an error sooner than this after it was made failed at once; two such
// in a row make the monitor rest until Stop.
constexpr auto kQuickFailure = std::chrono::milliseconds(250);
constexpr int kQuickFailuresToRest = 2;
// How long the end of a pending wait is looked for once the device has taken the new mask.
constexpr auto kWaitEndLimit = std::chrono::milliseconds(1000);
// How often a resting monitor looks whether it was told to stop, for a Stop whose close event
// could not be signalled.
constexpr DWORD kRestLookMs = 250;

// The device mask of an event set, built in event-table order.
DWORD DeviceMask(TCommEventType events) {
  DWORD mask = 0;
  for (std::size_t row = 0; row < CommEventBits.size(); ++row) {
    if (events.Contains(static_cast<TCommEventState>(row))) mask |= CommEventBits[row];
  }
  return mask;
}

}  // namespace

TCommEventThread::TCommEventThread(HANDLE handle, TCommEventType events)
    : CommHandle(handle), EventMask(0), CloseEvent(nullptr) {
  // Created suspended by TThread; the body does not run before Resume below.
  SetPriority(rtl::TThreadPriority::Highest);
  SetCommMask(CommHandle, DeviceMask(events));
  // Created here rather than by the body, so that a Stop that comes before the body has run
  // still has an event to signal.
  CloseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  try {
    Resume();
  } catch (...) {
    if (CloseEvent != nullptr) CloseHandle(CloseEvent);
    throw;
  }
}

TCommEventThread::~TCommEventThread() {
  // The body uses this object, so it must have ended before the members go.
  if (!Suspended() && !Finished()) {
    Stop();
    WaitFor();
  }
  if (CloseEvent != nullptr) CloseHandle(CloseEvent);
  if (WaitEvent != nullptr) CloseHandle(WaitEvent);
}

void TCommEventThread::Stop() {
  closeSignalled_ = CloseEvent != nullptr && SetEvent(CloseEvent) != FALSE;
  Terminate();
}

void TCommEventThread::WakeWithoutCloseEvent() {
  // A body in its comm-event wait wakes through the wait event and finds itself terminated; a
  // wait made after this fails for lack of a mask and sends the body to rest, where it looks.
  if (!closeSignalled_) SetCommMask(CommHandle, 0);
}

bool TCommEventThread::WaitEndedWithTheDevice() const { return !RecordPending(Wait); }

void TCommEventThread::NotifyOwner() {
  if (!OnCommEvent) return;
  struct Inside {
    bool& flag;
    explicit Inside(bool& f) : flag(f) { flag = true; }
    ~Inside() { flag = false; }
  } inside(insideNotify_);
  OnCommEvent(this, EventMask);
}

void TCommEventThread::RestUntilStop() {
  // Terminated as well as the close event: a Stop whose event could not be signalled still
  // ends the rest, within a look.
  while (!Terminated()) {
    const DWORD woke = WaitForMultipleObjects(1, &CloseEvent, FALSE, kRestLookMs);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_FAILED) std::this_thread::sleep_for(std::chrono::milliseconds(kRestLookMs));
  }
}

// The one place a pending comm-event wait is ended. A new mask ends it on Windows, under Wine
// and in the POSIX layer; a cancel does not work under Wine. A device that refuses the mask (an
// adapter pulled out) may never end it: the wait is then left to the closing of the device,
// which ends a handle's requests on Windows, and its record stays (WaitStillPending).
void TCommEventThread::EndPendingWait() {
  const bool maskTaken = SetCommMask(CommHandle, 0) != FALSE;
  const auto giveUp = Clock::now() + (maskTaken ? kWaitEndLimit : Clock::duration::zero());
  for (;;) {
    DWORD unused = 0;
    if (GetOverlappedResult(CommHandle, &Wait, &unused, FALSE) ||
        GetLastError() != ERROR_IO_INCOMPLETE) {
      waitPending_ = false;
      return;
    }
    if (Clock::now() >= giveUp) return;
    // Not the wait event: it may have been signalled while the wait still ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TCommEventThread::Execute() {
  // Closed on every way out, a handler's exception included, unless the system may still
  // signal it.
  struct CloseWaitEvent {
    TCommEventThread& thread;
    ~CloseWaitEvent() {
      if (thread.waitPending_ || thread.WaitEvent == nullptr) return;
      CloseHandle(thread.WaitEvent);
      thread.WaitEvent = nullptr;
    }
  } closeWaitEvent{*this};
  WaitEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  Wait.hEvent = WaitEvent;
  // Without its events the monitor has nothing to wait with; the port then works without line
  // events and Close finds the thread ended.
  if (CloseEvent == nullptr || WaitEvent == nullptr) return;
  const HANDLE handles[2] = {CloseEvent, WaitEvent};

  int quickFailures = 0;
  for (;;) {
    const auto made = Clock::now();
    if (!WaitCommEvent(CommHandle, &EventMask, &Wait)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        // Failed as it was made (no event asked for, a device that has gone): the wait event
        // was never armed, and every new wait would fail the same way.
        RestUntilStop();
        break;
      }
      waitPending_ = true;
    }
    // The close event has the lower index, so it wins over a batch completing at the same
    // moment: that batch is not delivered.
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1) {
      // A wait that failed is no reason to end: the end empties the receive queue, which is the
      // owner's to empty when it closes, and the port is still in use.
      RestUntilStop();
      break;
    }
    DWORD unused = 0;
    if (GetOverlappedResult(CommHandle, &Wait, &unused, FALSE)) {
      waitPending_ = false;
      quickFailures = 0;
      Synchronize([this] { NotifyOwner(); });
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
      // Signalled while the wait still runs: its record cannot take a new wait, and its event
      // no longer tells when it ends.
      RestUntilStop();
      break;
    } else {
      // Ended with an error (the mask was changed, say): nothing to deliver, and the events
      // that come later still count. Failures right after the wait was made, again and again
      // (a device that has gone, every pseudo-terminal under Wine), would only go round.
      waitPending_ = false;
      quickFailures = Clock::now() - made < kQuickFailure ? quickFailures + 1 : 0;
      if (quickFailures == kQuickFailuresToRest) {
        RestUntilStop();
        break;
      }
    }
    if (Terminated()) break;
  }

  // The owner closes the device itself when a handler closed the port; nothing is pending then.
  if (DeviceReleased()) return;
  if (waitPending_) EndPendingWait();
  PurgeComm(CommHandle, PURGE_RXABORT | PURGE_RXCLEAR);
}

}  // namespace comm

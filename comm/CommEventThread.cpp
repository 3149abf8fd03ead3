#include "comm/CommEventThread.h"

#include "comm/PendingRequests.h"
#include "rtl/clock.h"

namespace comm {
namespace {

using namespace winapi;

// A wait that ends with an error sooner than this after it was made failed at once; two such
// in a row make the monitor rest until Stop.
constexpr double kQuickFailureMs = 250;
constexpr int kQuickFailuresToRest = 2;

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
    : CommHandle(handle), EventMask(0), CloseEvent(nullptr), WaitEvent(nullptr) {
  // Created suspended by TThread; the body does not run before Resume below.
  SetPriority(rtl::TThreadPriority::Highest);
  SetCommMask(CommHandle, DeviceMask(events));
  // Made here rather than by the body, so that a Stop that comes before the body has run has
  // events to signal, and so that they go with this object whatever way the body ends.
  CloseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WaitEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  Wait.hEvent = WaitEvent;
  try {
    Resume();
  } catch (...) {
    CloseEvents();
    throw;
  }
}

TCommEventThread::~TCommEventThread() {
  // The body uses this object, so it must have ended before the members go.
  if (!Suspended() && !Finished()) {
    Stop();
    WaitFor();
  }
  CloseEvents();
}

void TCommEventThread::CloseEvents() {
  if (CloseEvent != nullptr) CloseHandle(CloseEvent);
  if (WaitEvent != nullptr) CloseHandle(WaitEvent);
}

void TCommEventThread::Stop() {
  Terminate();
  if (CloseEvent != nullptr && SetEvent(CloseEvent) != FALSE) return;
  // The wait event wakes a body in its two-handle wait as well; it then finds itself
  // terminated, and so does a body about to rest.
  if (WaitEvent != nullptr) SetEvent(WaitEvent);
}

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
  // The close event ends the rest; a Stop that could not signal it is seen within the one
  // limit, so that Close never waits without one. A wait that fails ends the rest: the monitor
  // then ends on its own, and Close finds it ended.
  while (!Terminated()) {
    if (WaitForMultipleObjects(1, &CloseEvent, FALSE, kRequestEndLimitMs) != WAIT_TIMEOUT) return;
  }
}

// The one place a pending comm-event wait is ended. A new mask ends it on Windows, under Wine
// and in the POSIX layer; a cancel does not work under Wine. A device that refuses the mask (an
// adapter pulled out) gets one look: the wait is then left to the closing of the device, which
// ends a handle's requests on Windows, and this object to the owner's TRequestKeeper.
void TCommEventThread::EndPendingWait() {
  const bool maskTaken = SetCommMask(CommHandle, 0) != FALSE;
  waitPending_ = !RequestEnded(CommHandle, Wait, maskTaken ? kRequestEndLimitMs : 0);
}

void TCommEventThread::Execute() {
  // Without its events the monitor has nothing to wait with; the port then works without line
  // events and Close finds the thread ended.
  if (CloseEvent == nullptr || WaitEvent == nullptr) return;
  const HANDLE handles[2] = {CloseEvent, WaitEvent};

  int quickFailures = 0;
  for (;;) {
    const double made = rtl::MonotonicMs();
    if (!WaitCommEvent(CommHandle, &EventMask, &Wait)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        // Failed as it was made (no event asked for, a device that has gone): the wait event
        // was never armed, and every new wait would fail the same way.
        RestUntilStop();
        break;
      }
      waitPending_ = true;
      // The new wait reset the wait event, which a Stop that could not signal the close event
      // signals instead: a Stop made before it is seen here.
      if (Terminated()) break;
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
      // Signalled while the wait still runs (or by a Stop that could not signal the close
      // event): its record cannot take a new wait, and its event no longer tells when it ends.
      RestUntilStop();
      break;
    } else {
      // Ended with an error (the mask was changed, say): nothing to deliver, and the events
      // that come later still count. Failures right after the wait was made, again and again
      // (a device that has gone, every pseudo-terminal under Wine), would only go round.
      waitPending_ = false;
      quickFailures = rtl::MonotonicMs() - made < kQuickFailureMs ? quickFailures + 1 : 0;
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

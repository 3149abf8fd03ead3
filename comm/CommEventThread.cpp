#include "comm/CommEventThread.h"

namespace comm {
namespace {

using namespace winapi;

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
  // The body uses this object, so it must have ended before the members go. The owner has
  // normally stopped and awaited it already.
  if (!Suspended() && !Finished()) {
    Stop();
    WaitFor();
  }
  if (CloseEvent != nullptr) CloseHandle(CloseEvent);
  if (WaitEvent != nullptr) CloseHandle(WaitEvent);
}

void TCommEventThread::Stop() {
  if (CloseEvent != nullptr) SetEvent(CloseEvent);
  Terminate();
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

void TCommEventThread::WaitForStop() { WaitForMultipleObjects(1, &CloseEvent, FALSE, INFINITE); }

void TCommEventThread::EnterIdle(bool waitPending) {
  waitPending_ = waitPending;
  state_.store(State::Waiting);
}

bool TCommEventThread::LeaveIdle() {
  State expected = State::Waiting;
  return state_.compare_exchange_strong(expected, State::Busy);
}

bool TCommEventThread::EndForOwner() {
  State expected = State::Waiting;
  if (!state_.compare_exchange_strong(expected, State::Abandoned)) {
    if (expected != State::NotStarted) return false;
    if (!state_.compare_exchange_strong(expected, State::Abandoned)) return false;
  }
  // The body is in a wait that touches no device and will leave it without one; what it would
  // have done at its end is done here, on the device the owner is about to close. Taken over
  // before the body is woken, so that it is woken once: by the end of its comm-event wait, or
  // by the close event where it waits for that alone (a body not started yet needs neither).
  Terminate();
  if (waitPending_) {
    SetCommMask(CommHandle, 0);
    DWORD unused = 0;
    GetOverlappedResult(CommHandle, &Wait, &unused, TRUE);
  } else if (expected == State::Waiting && CloseEvent != nullptr) {
    SetEvent(CloseEvent);
  }
  PurgeComm(CommHandle, PURGE_RXABORT | PURGE_RXCLEAR);
  return true;
}

void TCommEventThread::Execute() {
  // Closed on every way out of a body the owner waits for, a handler's exception included; a
  // body the owner no longer waits for leaves it to the destructor, since the owner may still
  // be waiting on the record it signals.
  struct CloseWaitEvent {
    TCommEventThread& thread;
    ~CloseWaitEvent() {
      if (thread.state_.load() == State::Abandoned || thread.WaitEvent == nullptr) return;
      CloseHandle(thread.WaitEvent);
      thread.WaitEvent = nullptr;
    }
  } closeWaitEvent{*this};
  WaitEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  Wait.hEvent = WaitEvent;
  {
    State expected = State::NotStarted;
    // Closed before the body got here: the owner has done its end already.
    if (!state_.compare_exchange_strong(expected, State::Busy)) return;
  }
  // Without its events the monitor has nothing to wait with; the port then works without line
  // events and Close finds the thread ended.
  if (CloseEvent == nullptr || WaitEvent == nullptr) return;
  const HANDLE handles[2] = {CloseEvent, WaitEvent};

  bool waitPending = false;  // a comm-event wait refers to Wait and EventMask
  bool lastWaitFailed = false;
  for (;;) {
    if (!WaitCommEvent(CommHandle, &EventMask, &Wait)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        // Failed at once: the wait event was never armed, and every new wait would fail the
        // same way.
        EnterIdle(false);
        WaitForStop();
        if (!LeaveIdle()) return;
        break;
      }
      waitPending = true;
    }
    EnterIdle(waitPending);
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (!LeaveIdle()) return;  // the owner has ended the wait and makes no use of us
    // The close event has the lower index, so it wins over a batch completing at the same
    // moment: that batch is not delivered.
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1) break;
    DWORD unused = 0;
    if (GetOverlappedResult(CommHandle, &Wait, &unused, FALSE)) {
      waitPending = false;
      lastWaitFailed = false;
      Synchronize([this] { NotifyOwner(); });
    } else if (GetLastError() == ERROR_IO_INCOMPLETE || lastWaitFailed) {
      // Signalled before the wait ended (no new wait can be issued while it runs), or a second
      // failure in a row: waiting again would only go round without end (a device that has
      // gone, every pseudo-terminal under Wine), so the monitor rests until Stop.
      waitPending = GetLastError() == ERROR_IO_INCOMPLETE;
      EnterIdle(waitPending);
      WaitForStop();
      if (!LeaveIdle()) return;
      break;
    } else {
      // The wait ended with an error (the mask was changed, say): nothing to deliver, and the
      // events that come later still count.
      waitPending = false;
      lastWaitFailed = true;
    }
    if (Terminated()) break;
  }

  // The owner closes the device itself when a handler closed the port; nothing is pending then.
  if (DeviceReleased()) return;
  if (waitPending) {
    // The platform may write into the record and EventMask until the wait has ended: end it and
    // see it end before both go away. A new mask ends a pending wait on Windows, under Wine
    // and in the POSIX backend; cancelling the request does not work under Wine.
    SetCommMask(CommHandle, 0);
    DWORD unused = 0;
    GetOverlappedResult(CommHandle, &Wait, &unused, TRUE);
  }
  PurgeComm(CommHandle, PURGE_RXABORT | PURGE_RXCLEAR);
}

}  // namespace comm

// The comm event monitor: a thread that waits on an open device for the line events chosen in
// MonitorEvents and hands each batch to the main thread.
//
// Only TCustomComm creates it, in Open, and ends it, in Close: Stop, then WaitFor (which serves
// the batch the monitor may be delivering), then free it, then close the device. The thread
// borrows the device handle and owns its two events, made with it and closed with it.
//
// Its ends:
//  - Stopped: it ends its pending comm-event wait (EndPendingWait, the one place a wait is
//    ended) and empties the receive side. A wait that will not end leaves its record in this
//    object, which the owner then hands to its TRequestKeeper (comm/PendingRequests.h).
//  - Waits that fail as they are made, end with an error right after it again and again, or
//    cannot be waited for would turn the loop into a busy loop: it then rests until Stop.
//  - A handler closes, reopens or frees its component: see ReleaseDevice.
//  - A handler's exception ends it for this opening and is kept in FatalException.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "comm/CommPort.h"
#include "rtl/classes.h"
#include "rtl/thread.h"
#include "serial/serial.h"

namespace comm {

class TCommEventThread : public rtl::TThread {
 public:
  // Sets the device's event mask from `events` (in event-table order; an empty set gives 0),
  // makes the close and wait events and starts the thread at the highest priority the process
  // may give it.
  TCommEventThread(winapi::HANDLE handle, TCommEventType events);
  // Closes the two events. A thread that is still running is stopped and awaited first.
  ~TCommEventThread() override;

  // Asks the thread to end and returns at once. Made at any moment after construction, also
  // before the body has run, it ends the loop.
  void Stop();

  // Main thread: whether the owner's hook is running right now, inside this thread's
  // synchronised call. The thread is then blocked until the hook returns, so an owner that
  // closes the port from a handler cannot wait for it.
  bool InsideNotify() const { return insideNotify_; }
  // For that case, after Stop: the owner closes the device before the body has ended. The body
  // makes no further device call (no wait is pending while a batch is delivered) and ends as
  // soon as the hook returns; the owner hands the thread to TThread::FreeWhenFinished.
  void ReleaseDevice() { deviceReleased_.store(true); }
  bool DeviceReleased() const { return deviceReleased_.load(); }

  // After the thread's end: the record of its comm-event wait when that wait could not be seen
  // to end, else nullptr. The system may then still write into the record and EventMask, so
  // this object must not be freed before the wait has ended.
  winapi::OVERLAPPED* UnendedWait() { return waitPending_ ? &Wait : nullptr; }

  // Set by the owner right after construction; called on the main thread for each batch with
  // the thread as Sender and the events as EV_... bits.
  std::function<void(rtl::TObject* Sender, std::uint32_t Mask)> OnCommEvent;

 protected:
  void Execute() override;

 private:
  void CloseEvents();
  void NotifyOwner();
  void RestUntilStop();
  void EndPendingWait();

  winapi::HANDLE CommHandle;  // borrowed: the owner closes the device
  winapi::DWORD EventMask;    // the pending wait's target; the events of a completed one
  winapi::HANDLE CloseEvent;  // signalled by Stop
  winapi::HANDLE WaitEvent;   // the comm-event wait's
  winapi::OVERLAPPED Wait{};  // the comm-event wait's record
  bool waitPending_ = false;  // the body's; the owner reads it after WaitFor

  bool insideNotify_ = false;  // main thread only
  std::atomic<bool> deviceReleased_{false};
};

}  // namespace comm

// The comm event monitor: a thread that waits on an open device for the line events chosen in
// MonitorEvents and hands each batch to the main thread.
//
// Only TCustomComm creates it, in Open, and ends it, in Close: Stop, then WaitFor (which serves
// the batch the monitor may be delivering), then free it, then close the device. The thread
// borrows the device handle and owns its two event handles.
//
// The hard cases:
//  - A comm-event wait still pending when the loop ends is ended by EndPendingWait before the
//    wait record and EventMask may go (see WaitStillPending for a wait that will not end).
//  - CloseEvent is created with the thread, so a Stop made at any moment after construction
//    ends the loop, also one made before the body has run.
//  - Waits that fail as they are made, or end with an error right after it again and again,
//    would turn the loop into a busy loop: the monitor then waits for Stop alone (Execute).
//  - A handler may close, reopen or free its component: see ReleaseDevice.
//  - A handler's exception ends the monitor for this opening and is kept in FatalException.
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
  // Sets the device's event mask from `events` (in event-table order; an empty set gives 0) and
  // starts the thread at the highest priority the process may give it.
  TCommEventThread(winapi::HANDLE handle, TCommEventType events);
  // Closes the two events. A thread that is still running is stopped and awaited first.
  ~TCommEventThread() override;

  // Asks the thread to end and returns at once.
  void Stop();
  // Main thread, after Stop: when its close event could not be signalled, the body is woken
  // through its comm-event wait instead (a new mask ends it), and a body that rests looks
  // whether it was told to stop within kRestLook.
  void WakeWithoutCloseEvent();

  // Main thread: whether the owner's hook is running right now, inside this thread's
  // synchronised call. The thread is then blocked until the hook returns, so an owner that
  // closes the port from a handler cannot wait for it.
  bool InsideNotify() const { return insideNotify_; }
  // For that case, after Stop: the owner closes the device before the body has ended. The body
  // makes no further device call (no wait is pending while a batch is delivered) and ends as
  // soon as the hook returns; the owner hands the thread to TThread::FreeWhenFinished.
  void ReleaseDevice() { deviceReleased_.store(true); }
  bool DeviceReleased() const { return deviceReleased_.load(); }

  // After the thread's end: its comm-event wait could not be seen to end. The system may then
  // still write into the wait record and EventMask, so the owner must never free this object.
  bool WaitStillPending() const { return waitPending_; }
  // Once the device is closed: whether that ended the wait, so that the system has let go of
  // the record and this object may go after all.
  bool WaitEndedWithTheDevice() const;

  // Set by the owner right after construction; called on the main thread for each batch with
  // the thread as Sender and the events as EV_... bits.
  std::function<void(rtl::TObject* Sender, std::uint32_t Mask)> OnCommEvent;

 protected:
  void Execute() override;

 private:
  void NotifyOwner();
  void RestUntilStop();
  void EndPendingWait();

  winapi::HANDLE CommHandle;  // borrowed: the owner closes the device
  winapi::DWORD EventMask;    // the pending wait's target; the events of a completed one
  winapi::HANDLE CloseEvent;  // manual reset; signalled by Stop, closed by the destructor
  // The comm-event wait's record and its event live as long as this object, so that a wait
  // that never ends has somewhere to land (WaitStillPending).
  winapi::OVERLAPPED Wait{};
  winapi::HANDLE WaitEvent = nullptr;
  bool waitPending_ = false;     // the body's; the owner reads it after WaitFor
  bool closeSignalled_ = false;  // main thread only: Stop's SetEvent succeeded

  bool insideNotify_ = false;  // main thread only
  std::atomic<bool> deviceReleased_{false};
};

}  // namespace comm

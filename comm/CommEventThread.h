// The comm event monitor: a thread that waits on an open device for the line events chosen in
// MonitorEvents and hands each batch to the main thread.
//
// Only TCustomComm creates it, in Open, and ends it, in Close: EndForOwner for an idle monitor
// (Close does its end and hands it to TThread::FreeWhenEnding), otherwise Stop, WaitFor, free. The
// thread borrows the device handle and owns its two event handles. For each batch it has the main
// thread run NotifyOwner through the synchronised call and stays blocked until that has run.
//
// How it treats the hard cases:
//  - The comm-event wait that is pending when the loop ends (after a Stop or a failed
//    two-handle wait) is ended with SetCommMask(handle, 0), and its end is awaited, before the
//    wait record and EventMask go away.
//  - CloseEvent is created with the thread, so a Stop made at any moment after construction
//    ends the loop, also one made before the body has run.
//  - A comm-event wait that ends with an error delivers nothing, and the loop goes on. A wait
//    that then fails again, at once or when it ends (a pseudo-terminal under Wine, an unplugged
//    adapter), would go on failing: the monitor then waits for Stop alone instead of spinning.
//    It delivers nothing more for this opening, keeps the receive queue, and still stops at
//    once.
//  - A handler may close, reopen or free its component: see ReleaseDevice.
//  - A handler's exception ends the monitor for this opening and is kept in FatalException.
//  - An idle monitor (in its two-handle wait, or not yet started) is not awaited by Close: see
//    EndForOwner.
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
  // Closes CloseEvent. A thread that is still running is stopped and awaited first.
  ~TCommEventThread() override;

  // Asks the thread to end and returns at once.
  void Stop();

  // Main thread: whether the owner's hook is running right now, inside this thread's
  // synchronised call. The thread is then blocked until the hook returns, so an owner that
  // closes the port from a handler cannot wait for it.
  bool InsideNotify() const { return insideNotify_; }
  // For that case: the owner closes the device before the body has ended. The body makes no
  // further device call (no wait is pending while a batch is delivered) and ends as soon as the
  // hook returns; the owner hands the thread to TThread::FreeWhenFinished.
  void ReleaseDevice() { deviceReleased_.store(true); }
  bool DeviceReleased() const { return deviceReleased_.load(); }

  // Main thread, instead of Stop: when the body is idle (in its two-handle wait, or not started
  // yet), stops it and takes over what the body would do at its end (ends its pending wait and
  // sees it end, then purges the receive side) and returns true. The body then makes no further
  // device call and returns as soon as it runs again; the owner hands the thread to
  // TThread::FreeWhenEnding instead of waiting for that wake-up. Returns false, having done
  // nothing, while the body is busy (delivering a batch, ending itself): the owner waits for it.
  bool EndForOwner();

  // Set by the owner right after construction; called on the main thread for each batch with
  // the thread as Sender and the events as EV_... bits.
  std::function<void(rtl::TObject* Sender, std::uint32_t Mask)> OnCommEvent;

 protected:
  void Execute() override;

 private:
  // Where the body is, for EndForOwner. Only the body leaves Busy; only EndForOwner enters
  // Abandoned, and only from NotStarted or Waiting.
  enum class State { NotStarted, Waiting, Busy, Abandoned };

  void NotifyOwner();
  void WaitForStop();
  // The body: publishes that it is idle in a wait that makes no device call, and after the
  // wait, whether it may go on (false: the owner has taken over).
  void EnterIdle(bool waitPending);
  bool LeaveIdle();

  winapi::HANDLE CommHandle;  // borrowed: the owner closes the device
  winapi::DWORD EventMask;    // the pending wait's target; the events of a completed one
  winapi::HANDLE CloseEvent;  // manual reset; signalled by Stop, closed by the destructor
  // The comm-event wait's record and its event. They live here rather than in the body, so that
  // they outlive a body the owner no longer waits for: the platform may write into the record
  // until the owner has seen the wait end. The body creates the event; whoever ends the thread
  // closes it.
  winapi::OVERLAPPED Wait{};
  winapi::HANDLE WaitEvent = nullptr;

  std::atomic<State> state_{State::NotStarted};
  bool waitPending_ = false;  // published by the body with State::Waiting

  bool insideNotify_ = false;  // main thread only
  std::atomic<bool> deviceReleased_{false};
};

}  // namespace comm

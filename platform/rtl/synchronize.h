// The main thread's queue of synchronised calls.
//
// A worker thread hands an operation to the main thread with Synchronize and stays blocked until
// the main thread has run it. The main thread serves the queue only where it chooses to: the
// window layer's message loop and message pump, a wait for a thread's end, and a program's own
// loop. This is how a serial port's line events reach its On... handlers, so a program without
// the window layer serves the queue in one of two ways:
//  - it has an event loop of its own: it waits on SynchronizeWaitHandle() among its other
//    descriptors or handles (poll/select, WaitForMultipleObjects/MsgWaitForMultipleObjects) and,
//    when that is ready, calls CheckSynchronize();
//  - it has none: it calls ServeSynchronizeFor(timeout) in a loop, which waits and serves.
#pragma once

#include <chrono>
#include <functional>

namespace rtl {

// Runs call on the main thread and blocks until it has run. An exception raised by call is
// raised again here, on the calling thread. Called on the main thread, it runs call at once.
void Synchronize(const std::function<void()>& call);

// Main thread: runs the calls waiting now, oldest first. Returns whether it ran any.
bool CheckSynchronize();

// Main thread: serves synchronised calls, and nothing else, until done() holds. done is
// tested after each call served and whenever WakeSynchronizeWaiters is called.
void ServeSynchronizeUntil(const std::function<bool()>& done);

// Any thread: makes ServeSynchronizeUntil test its condition again.
void WakeSynchronizeWaiters();

// What a program's own loop waits on: on Linux a descriptor, readable (POLLIN) while a
// synchronised call waits; on Windows a manual-reset event's handle, signalled while one waits.
// CheckSynchronize makes it unready again. The same one for the whole program, made at the first
// call; the queue owns it: never read, reset or close it.
#ifdef _WIN32
using SynchronizeHandle = void*;
#else
using SynchronizeHandle = int;
#endif
SynchronizeHandle SynchronizeWaitHandle();

// Main thread: waits until a synchronised call is queued or timeout has passed, then runs the
// calls waiting, as CheckSynchronize does. Returns whether it ran any.
bool ServeSynchronizeFor(std::chrono::milliseconds timeout);

// Any thread: the hook the window layer installs to wake an idle message loop when a call is
// queued. It must be safe to call from any thread. Empty: no loop to wake.
void SetMainThreadWakeup(std::function<void()> wake);

bool IsMainThread();

}  // namespace rtl

// The main thread's queue of synchronised calls.
//
// A worker thread hands an operation to the main thread with Synchronize and stays blocked until
// the main thread has run it. The main thread serves the queue only where it chooses to: the
// window layer's message loop and message pump, and a wait for a thread's end.
#pragma once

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

// Any thread: the hook the window layer installs to wake an idle message loop when a call is
// queued. It must be safe to call from any thread. Empty: no loop to wake.
void SetMainThreadWakeup(std::function<void()> wake);

bool IsMainThread();

}  // namespace rtl

// Worker threads that hand work to the main thread.
//
// A TThread is created suspended: nothing runs until Resume starts its body, Execute, on a
// platform thread of its own. The body asks to stop by testing Terminated; it reaches the main
// thread through Synchronize. WaitFor on the main thread keeps serving synchronised calls while
// it waits, so a body blocked in Synchronize can always finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rtl/classes.h"
#include "rtl/exceptions.h"
#include "rtl/thread_priority.h"

namespace rtl {

// A misuse of the thread facility.
class EThread : public Exception {
 public:
  using Exception::Exception;
};

class TThread : public TObject {
 public:
  // Created suspended: Execute does not run until Resume.
  TThread();
  // A thread that is neither finished nor suspended is terminated and awaited. A derived class
  // whose Execute uses the derived part must end the thread in its own destructor already.
  ~TThread() override;

  // Starts Execute on a thread of its own and returns without waiting for it: the new thread
  // takes its priority itself. Only the first call on a suspended thread does anything.
  void Resume();

  // Sets the terminated flag. Execute decides when to look at it.
  void Terminate() { terminated_.store(true); }

  // Returns when the body's platform thread has ended. On the main thread it serves synchronised
  // calls, and nothing else, while it waits. A thread that was never resumed has nothing to wait
  // for.
  void WaitFor();

  // Hands the thread over to itself: it is freed when its body has ended, at once if it already
  // has. For an owner that must let go of a thread it cannot wait for, such as a thread blocked
  // in a synchronised call that the owner is serving right now.
  static void FreeWhenFinished(std::unique_ptr<TThread> thread);

  bool Terminated() const { return terminated_.load(); }
  bool Suspended() const { return !started_.load(); }
  // The body has returned or an exception has left it.
  bool Finished() const { return finished_.load(); }
  // The exception that left Execute, if one did. Read it after the thread has finished.
  std::exception_ptr FatalException() const;

  TThreadPriority Priority() const;
  // Taken over when the thread starts; a running thread changes its level at once where the
  // platform allows. A level the process may not take (raising one without the rights) keeps
  // the thread at its current level.
  void SetPriority(TThreadPriority priority);

 protected:
  // The body. Runs once, on the thread's own thread.
  virtual void Execute() = 0;

  // Runs method on the main thread and blocks until it has run; an exception it raises is
  // raised again here.
  static void Synchronize(const std::function<void()>& method);

 private:
  void Run(TThreadPriority priority);

  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable finishedChanged_;
  TThreadPriority priority_ = TThreadPriority::Normal;
  std::optional<PlatformThread> running_;  // the body's platform thread, while the body runs
  std::thread::id bodyThread_;             // the same, as the standard library names it
  std::exception_ptr fatal_;
  std::unique_ptr<TThread> self_;  // set by FreeWhenFinished: the thread owns itself
  std::thread thread_;
};

}  // namespace rtl

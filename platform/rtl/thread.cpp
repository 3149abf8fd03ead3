#include "thread.h"

#include <system_error>
#include <utility>

#include "synchronize.h"

namespace rtl {
TThread::TThread() = default;

TThread::~TThread() {
  if (Suspended()) return;
  if (!Finished()) Terminate();
  WaitFor();
}

void TThread::Resume() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  // The new thread starts without this thread's lock or its help: it sets its own level, and
  // whoever resumes it goes on at once.
  std::thread thread;
  try {
    thread = std::thread([this, priority = Priority()] { Run(priority); });
  } catch (const std::system_error& error) {
    started_.store(false);
    throw EThread("Thread creation error: " + error.code().message());
  }
  // Under the lock, which the body's end takes to read it. It is set before anyone can hand
  // the thread over (FreeWhenFinished) or wait for it, so a body that ends this early has no
  // use for it.
  std::lock_guard lock(mutex_);
  thread_ = std::move(thread);
}

void TThread::Run(TThreadPriority priority) {
  const PlatformThread platform = CurrentPlatformThread();
  if (priority != TThreadPriority::Normal) ApplyPriority(platform, priority);
  {
    std::lock_guard lock(mutex_);
    running_ = platform;
    bodyThread_ = std::this_thread::get_id();
    // A level set after Resume read it, before the thread could be reached.
    if (priority_ != priority) ApplyPriority(platform, priority_);
  }

  std::exception_ptr fatal;
  try {
    Execute();
  } catch (...) {
    fatal = std::current_exception();
  }

  std::unique_ptr<TThread> self;
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    bodyThread_ = {};
    fatal_ = std::move(fatal);
    self = std::move(self_);
    // Nobody joins a thread that frees itself.
    if (self) thread_.detach();
    // Under the lock, so that FreeWhenFinished sees either a running thread or a finished one.
    finished_.store(true);
    finishedChanged_.notify_all();
  }
  if (!self) {
    WakeSynchronizeWaiters();  // a main thread in WaitFor looks again
    return;
  }
  // Nobody waits for a thread that owns itself.
  self.reset();
}

void TThread::WaitFor() {
  if (Suspended()) return;
  {
    std::lock_guard lock(mutex_);
    if (bodyThread_ == std::this_thread::get_id()) {
      throw EThread("A thread cannot wait for its own end");
    }
  }
  if (IsMainThread()) {
    // The body may be blocked in a synchronised call that only the main thread can serve.
    ServeSynchronizeUntil([this] { return Finished(); });
  }
  std::unique_lock lock(mutex_);
  finishedChanged_.wait(lock, [this] { return Finished(); });
  // Past the body's last use of this object: what is left of Run touches nothing of it.
  if (thread_.joinable()) thread_.join();
}

void TThread::FreeWhenFinished(std::unique_ptr<TThread> thread) {
  if (!thread || thread->Suspended()) return;  // never started: freed here
  TThread& t = *thread;
  std::lock_guard lock(t.mutex_);
  if (t.Finished()) return;  // freed here, once the lock has been let go of
  t.self_ = std::move(thread);
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

TThreadPriority TThread::Priority() const {
  std::lock_guard lock(mutex_);
  return priority_;
}

void TThread::SetPriority(TThreadPriority priority) {
  std::lock_guard lock(mutex_);
  priority_ = priority;
  if (running_) ApplyPriority(*running_, priority_);
}

void TThread::Synchronize(const std::function<void()>& method) { rtl::Synchronize(method); }

}  // namespace rtl

#include "thread.h"

#include <system_error>
#include <utility>

#include "synchronize.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace rtl {
namespace {

// --- Scheduling levels: the only part of the facility that differs between platforms. ---

#ifdef _WIN32

long CurrentNativeThread() { return static_cast<long>(GetCurrentThreadId()); }

int CurrentLevel(long) { return 0; }

// Windows takes the levels as they are.
void ApplyLevel(long nativeId, int, TThreadPriority priority) {
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(nativeId));
  if (thread == nullptr) return;
  SetThreadPriority(thread, static_cast<int>(priority));
  CloseHandle(thread);
}

#elif defined(__linux__)

long CurrentNativeThread() { return static_cast<long>(syscall(SYS_gettid)); }

// Linux keeps a nice value per thread; a new thread inherits its creator's.
int CurrentLevel(long tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return (nice == -1 && errno != 0) ? 0 : nice;
}

// Each level is a nice offset from the level the thread started with. Raising it needs
// CAP_SYS_NICE or a nice limit that allows it; without them the call fails and the thread keeps
// its level, which is all a caller can ask for.
void ApplyLevel(long tid, int baseNice, TThreadPriority priority) {
  int nice = baseNice;
  switch (priority) {
    case TThreadPriority::Idle:
      nice = 19;
      break;
    case TThreadPriority::Lowest:
      nice = baseNice + 10;
      break;
    case TThreadPriority::BelowNormal:
      nice = baseNice + 5;
      break;
    case TThreadPriority::Normal:
      nice = baseNice;
      break;
    case TThreadPriority::AboveNormal:
      nice = baseNice - 5;
      break;
    case TThreadPriority::Highest:
      nice = baseNice - 10;
      break;
    case TThreadPriority::TimeCritical:
      nice = -20;
      break;
  }
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::clamp(nice, -20, 19));
}

#else

// Other POSIX systems have no per-thread nice value; threads keep the process's level.
long CurrentNativeThread() { return 0; }
int CurrentLevel(long) { return 0; }
void ApplyLevel(long, int, TThreadPriority) {}

#endif

}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
  if (!Suspended() && !Finished()) {
    Terminate();
    WaitFor();
  }
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void TThread::Resume() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  // Held until thread_ is set: a body that frees itself detaches it, and may be quick.
  std::lock_guard lock(joinMutex_);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    started_.store(false);
    throw EThread("Thread creation error: " + error.code().message());
  }
}

void TThread::Run() {
  {
    std::lock_guard lock(mutex_);
    bodyThread_ = std::this_thread::get_id();
    nativeId_ = CurrentNativeThread();
    baseLevel_ = CurrentLevel(nativeId_);
    running_ = true;
    if (priority_ != TThreadPriority::Normal) ApplyLevel(nativeId_, baseLevel_, priority_);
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
    running_ = false;
    fatal_ = std::move(fatal);
    self = std::move(self_);
    // Set under the lock so that FreeWhenFinished sees either a running thread or a finished one.
    finished_.store(true);
  }
  // From here on an owner may free this object: nothing below touches it, except when the
  // thread owns itself; then nobody waits for it.
  if (!self) {
    WakeSynchronizeWaiters();
    return;
  }
  {
    std::lock_guard lock(joinMutex_);
    thread_.detach();
  }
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
  // The body may be blocked in a synchronised call that only the main thread can serve.
  if (IsMainThread()) ServeSynchronizeUntil([this] { return Finished(); });
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void TThread::FreeWhenFinished(std::unique_ptr<TThread> thread) {
  if (!thread || thread->Suspended()) return;  // never started: freed here
  {
    TThread& t = *thread;
    std::lock_guard lock(t.mutex_);
    if (!t.Finished()) {
      t.self_ = std::move(thread);
      return;
    }
  }
  // Already finished: freeing it here only joins a thread that has returned.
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
  if (running_) ApplyLevel(nativeId_, baseLevel_, priority_);
}

void TThread::Synchronize(const std::function<void()>& method) { rtl::Synchronize(method); }

}  // namespace rtl

#include "thread.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "synchronize.h"

#ifdef _WIN32
#include "windows_include.h"
#else
#include <sched.h>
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
bool ApplyLevel(long nativeId, int, TThreadPriority priority) {
  HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(nativeId));
  if (thread == nullptr) return false;
  const bool applied = SetThreadPriority(thread, static_cast<int>(priority)) != FALSE;
  CloseHandle(thread);
  return applied;
}

// Windows has no policy of that kind; a resumed thread is scheduled by its priority alone.
void WaitWithoutPreempting(bool) {}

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
bool ApplyLevel(long tid, int baseNice, TThreadPriority priority) {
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
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::clamp(nice, -20, 19)) == 0;
}

// A thread of the batch policy that is woken never takes the processor from the thread running
// there: it runs at that thread's next scheduling point, or at once on an idle processor. The
// policy leaves the nice level alone, and any thread may enter and leave it.
void WaitWithoutPreempting(bool waiting) {
  const sched_param none{};
  sched_setscheduler(0, waiting ? SCHED_BATCH : SCHED_OTHER, &none);
}

#else

// Other POSIX systems have no per-thread nice value; threads keep the process's level.
long CurrentNativeThread() { return 0; }
int CurrentLevel(long) { return 0; }
bool ApplyLevel(long, int, TThreadPriority) { return true; }
void WaitWithoutPreempting(bool) {}

#endif

// --- Where a waiting thread is woken: Linux only; elsewhere the system's own rules stand. ---

#ifdef __linux__

// Where a platform thread that waits for a body is woken. One that last ran on another processor
// than the resuming thread's is kept to the resuming thread's for the wake-up, and frees itself
// again, to the processors it had, before the body runs. One that last ran there is left to the
// system, which then mostly wakes it there: keeping it too would cost a call each way per body.
class Placement {
 public:
  Placement() : tid_(static_cast<pid_t>(CurrentNativeThread())) {
    CPU_ZERO(&allowed_);
    movable_ = sched_getaffinity(0, sizeof allowed_, &allowed_) == 0 && CPU_COUNT(&allowed_) > 1;
  }

  // On the thread itself, as it begins to wait.
  void NoteWhereItWaits() { lastOn_ = sched_getcpu(); }

  // From the resuming thread, while this one waits: keeps it to the caller's processor.
  void KeepToCallersProcessor() {
    const int processor = sched_getcpu();
    if (!movable_ || processor == lastOn_ || processor < 0 || processor >= CPU_SETSIZE ||
        !CPU_ISSET(processor, &allowed_)) {
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(tid_, sizeof one, &one) == 0) kept_ = true;
  }

  // On the thread itself, before its body runs.
  void Free() {
    if (!kept_) return;
    kept_ = false;
    // Fails only where the processors it had have all been taken from the process, and then the
    // system has already replaced the one it was kept to. It is not kept again.
    if (sched_setaffinity(0, sizeof allowed_, &allowed_) != 0) movable_ = false;
  }

 private:
  pid_t tid_;
  cpu_set_t allowed_;
  bool movable_ = false;
  int lastOn_ = -1;
  bool kept_ = false;
};

#else

class Placement {
 public:
  void NoteWhereItWaits() {}
  void KeepToCallersProcessor() {}
  void Free() {}
};

#endif

// How long the main thread watches a body end before it sleeps until it has.
constexpr std::chrono::microseconds kWatchForEnd{200};

// Threads that own themselves and have not been freed yet.
std::atomic<std::size_t> handedOver{0};

// At exit, before the statics made earlier go: a body handed over while ending is on its way out
// and may still use them (the handles it closes). It takes a wake-up; the wait is bounded all
// the same, so that exit never hangs.
void AwaitHandedOverAtExit() {
  for (int i = 0; i < 1000 && handedOver.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// The calling platform thread: its id, the level it started with, and the priority it runs at
// now. A thread that runs bodies keeps a raised priority from one body to the next (each body
// sets its own anyway); a lowered one it gives up when the body ends.
struct NativeThread {
  long id = CurrentNativeThread();
  int baseLevel = CurrentLevel(id);
  TThreadPriority priority = TThreadPriority::Normal;

  bool Apply(TThreadPriority wanted) {
    if (!ApplyLevel(id, baseLevel, wanted)) return false;
    priority = wanted;
    return true;
  }
};

namespace {
NativeThread& ThisNativeThread() {
  thread_local NativeThread self;
  return self;
}
}  // namespace

// The platform threads that run bodies. A thread whose body has ended waits for the next body
// for a while before it ends; a body is handed to a waiting thread when there is one, otherwise
// to a new one. The pool is shared with its threads, so that none outlives its state at exit.
class WorkerPool {
 public:
  // Runs body->Run on a waiting thread, or on a new one when none waits.
  static void Start(TThread* body) { Shared()->Submit(Shared(), body); }

  static WorkerPool& Instance() { return *Shared(); }

  // Called by a body's thread that will take another body, before its body is seen as finished:
  // an owner that waited for the end and resumes the next body at once finds this thread
  // counted, instead of starting another.
  void BodyEnding() {
    std::lock_guard lock(mutex_);
    ++available_;
  }

  // Takes back a BodyEnding for a thread that turned out not to take another body.
  void BodyEndingWithdrawn() {
    std::lock_guard lock(mutex_);
    --available_;
  }

 private:
  static const std::shared_ptr<WorkerPool>& Shared() {
    static const std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
    return pool;
  }

  // A thread that has waited this long for a body ends.
  static constexpr std::chrono::seconds kIdleLife{30};

  void Submit(const std::shared_ptr<WorkerPool>& self, TThread* body) {
    std::unique_lock lock(mutex_);
    queue_.push_back(body);
    if (queue_.size() <= available_) {
      // Either a waiting thread takes it, or one counted as about to be free (BodyEnding) does.
      if (!waiting_.empty()) {
        // The one that has waited least: its cache is the warmest.
        Waiting& next = *waiting_.back();
        waiting_.pop_back();
        next.called = true;
        next.placement.KeepToCallersProcessor();
        // Under the lock: once it is let go of, the thread may see the call, run the body and
        // end, and its record with it.
        next.wake.notify_one();
      }
      return;
    }
    ++available_;
    try {
      std::thread([self] { self->Serve(); }).detach();
    } catch (...) {
      --available_;
      queue_.pop_back();
      throw;
    }
  }

  // A thread waiting for a body, until it is called.
  struct Waiting {
    Placement placement;
    std::condition_variable wake;
    bool called = false;
  };

  // Between bodies the thread waits without preempting, so that handing it a body (Resume) costs
  // the resuming thread its processor only where no other is idle: there the body starts when
  // that thread next gives the processor up, instead of at once. (An event monitor resumed by
  // Open took the opener's processor at once, and did again when Close woke it: four context
  // switches per opening where the two shared a processor.) A body runs at the normal policy and
  // its own priority.
  //
  // A thread that last ran on another processor than the resuming thread's is kept to the
  // resuming thread's for the wake-up (see Placement). Woken where it ran, on an idle processor,
  // it would cost the resuming thread 7-8 us on a virtual machine: a third of an opening's
  // open + configure + close, for a monitor that mostly has nothing to do before Close takes it
  // over. Left alone, the system kept waking it there, opening after opening.
  void Serve() {
    Waiting me;
    std::unique_lock lock(mutex_);
    bool waitingQuietly = false;
    for (;;) {
      if (queue_.empty()) {
        if (!waitingQuietly) {
          lock.unlock();
          WaitWithoutPreempting(true);
          waitingQuietly = true;
          lock.lock();
          continue;  // a body queued meanwhile called nobody
        }
        me.placement.NoteWhereItWaits();
        waiting_.push_back(&me);
        if (!me.wake.wait_for(lock, kIdleLife, [&me] { return me.called; })) {
          std::erase(waiting_, &me);
          --available_;
          return;
        }
        me.called = false;
        // A thread counted as about to be free may have taken the body meanwhile.
        if (queue_.empty()) continue;
      }
      TThread* body = queue_.front();
      queue_.pop_front();
      --available_;
      lock.unlock();
      if (waitingQuietly) {
        WaitWithoutPreempting(false);
        waitingQuietly = false;
      }
      me.placement.Free();
      if (!body->Run(*this)) return;  // the body may be gone once Run returns
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<TThread*> queue_;
  std::vector<Waiting*> waiting_;  // threads waiting for a body, the latest last
  std::size_t available_ = 0;      // threads waiting for a body, or about to
};

TThread::TThread() = default;

TThread::~TThread() {
  if (Suspended()) return;
  if (!Finished()) {
    Terminate();
    WaitFor();
  }
  // The body's thread may still be leaving its last use of this object.
  std::lock_guard lock(mutex_);
}

void TThread::Resume() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  try {
    WorkerPool::Start(this);
  } catch (const std::system_error& error) {
    started_.store(false);
    throw EThread("Thread creation error: " + error.code().message());
  }
}

bool TThread::Run(WorkerPool& pool) {
  {
    std::lock_guard lock(mutex_);
    native_ = &ThisNativeThread();
    if (priority_ != native_->priority) native_->Apply(priority_);
  }

  std::exception_ptr fatal;
  try {
    Execute();
  } catch (...) {
    fatal = std::current_exception();
  }

  std::unique_ptr<TThread> self;
  bool reusable = true;
  {
    std::lock_guard lock(mutex_);
    if (native_->priority < TThreadPriority::Normal) {
      // Raising it again may need rights: a thread that cannot get back to its own level runs
      // no further body.
      reusable = native_->Apply(TThreadPriority::Normal);
    }
    native_ = nullptr;
    if (reusable && !countedFree_) pool.BodyEnding();
    if (!reusable && countedFree_) pool.BodyEndingWithdrawn();
    fatal_ = std::move(fatal);
    self = std::move(self_);
    // Set under the lock so that FreeWhenFinished sees either a running thread or a finished one.
    finished_.store(true);
    finishedChanged_.notify_all();
    // Still under the lock, which a waiter takes before it returns: once a waiter has seen the
    // end, this thread no longer touches anything the program may end with.
    if (!self) WakeSynchronizeWaiters();
  }
  // From here on an owner may free this object: nothing below touches it, except when the
  // thread owns itself; then nobody waits for it.
  if (self) {
    self.reset();
    --handedOver;
  }
  return reusable;
}

void TThread::WaitFor() {
  if (Suspended()) return;
  if (IsMainThread()) {
    // Bodies never run on the main thread, so this is not a wait for its own end. A body asked
    // to end mostly does so within microseconds: watching for that for a moment saves the
    // main thread a sleep and a wake-up, where another processor runs the body meanwhile.
    // A body that has not begun is mostly waiting for this very processor (see
    // WorkerPool::Serve), and begins only once this thread sleeps.
    static const bool otherProcessors = std::thread::hardware_concurrency() > 1;
    bool begun = false;
    {
      std::lock_guard lock(mutex_);
      begun = native_ != nullptr;
    }
    if (otherProcessors && begun) {
      const auto watchEnd = std::chrono::steady_clock::now() + kWatchForEnd;
      while (!Finished() && std::chrono::steady_clock::now() < watchEnd) CheckSynchronize();
    }
    // The body may be blocked in a synchronised call that only the main thread can serve.
    ServeSynchronizeUntil([this] { return Finished(); });
    std::lock_guard lock(mutex_);  // returns once the body has left its last use of the lock
    return;
  }
  std::unique_lock lock(mutex_);
  if (native_ == &ThisNativeThread()) {
    throw EThread("A thread cannot wait for its own end");
  }
  finishedChanged_.wait(lock, [this] { return Finished(); });
}

void TThread::FreeWhenFinished(std::unique_ptr<TThread> thread) {
  HandOver(std::move(thread), false);
}

void TThread::FreeWhenEnding(std::unique_ptr<TThread> thread) { HandOver(std::move(thread), true); }

void TThread::HandOver(std::unique_ptr<TThread> thread, bool ending) {
  if (!thread || thread->Suspended()) return;  // never started: freed here
  TThread& t = *thread;
  std::lock_guard lock(t.mutex_);
  if (t.Finished()) return;  // freed here, when the lock has been let go
  if (ending) {
    static const bool awaitedAtExit = std::atexit(AwaitHandedOverAtExit) == 0;
    (void)awaitedAtExit;
    t.countedFree_ = true;
    WorkerPool::Instance().BodyEnding();
  }
  ++handedOver;
  t.self_ = std::move(thread);
}

std::size_t TThread::HandedOverRunning() { return handedOver.load(); }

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
  if (native_ != nullptr) native_->Apply(priority_);
}

void TThread::Synchronize(const std::function<void()>& method) { rtl::Synchronize(method); }

}  // namespace rtl

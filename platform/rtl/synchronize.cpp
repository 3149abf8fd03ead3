#include "synchronize.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace rtl {
namespace {

// One waiting call. It lives on the caller's stack and is linked into the queue, so queueing
// and serving a call allocate nothing.
struct PendingCall {
  const std::function<void()>* call;
  PendingCall* next = nullptr;
  std::exception_ptr error = nullptr;
  bool done = false;  // under the queue's lock
};

// What a main thread that serves sleeps on: a count that any thread may bump to wake it.
#ifdef __linux__
// A futex on the count itself: the woken thread takes no lock on its way to the calls (a
// condition variable's waiter takes its mutex again, and lets go of it with a wake-up nobody
// needs). The bump skips the system call while nobody sleeps.
class Doorbell {
 public:
  std::uint32_t Count() const { return count_.load(); }

  void Ring() {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) Futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  // Sleeps while the count is still `seen`.
  void Await(std::uint32_t seen) {
    // Counted before the look, all in one order with Ring's bump and look: either Ring sees a
    // sleeper and wakes it, or the look here sees the bump. The kernel checks the count once
    // more as it puts the thread to sleep.
    sleepers_.fetch_add(1);
    while (count_.load() == seen) Futex(FUTEX_WAIT_PRIVATE, seen);
    sleepers_.fetch_sub(1);
  }

 private:
  void Futex(int operation, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), operation, value, nullptr,
              nullptr, 0);
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::atomic<std::uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
};
#else
// A condition variable. (std::atomic::wait would spare the woken thread the lock, but the MinGW
// GCC 12 library's form of it, without a futex, can miss a wake-up and sleep for good: seen as a
// hang under Wine.)
class Doorbell {
 public:
  std::uint32_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  void Ring() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  void Await(std::uint32_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::uint32_t count_ = 0;
  std::condition_variable changed_;
};
#endif

struct Queue {
  std::mutex mutex;
  std::condition_variable finished;  // a call has run
  // The calls waiting, newest first. Callers push without a lock and the main thread takes them
  // all at once, so that neither waits for the other on the way to a call: a main thread that
  // spins on the queue would otherwise take the lock the caller is about to take again.
  std::atomic<PendingCall*> newest = nullptr;
  // Under the lock; shared, so that a caller copies no function.
  std::shared_ptr<const std::function<void()>> wakeup;
  // Rung when a call is queued and by WakeSynchronizeWaiters; a main thread that serves sleeps
  // on it.
  Doorbell bell;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

// The thread that runs static initialisation is the program's main thread.
const std::thread::id mainThreadId = std::this_thread::get_id();

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == mainThreadId; }

void SetMainThreadWakeup(std::function<void()> wake) {
  Queue& q = TheQueue();
  auto hook = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(q.mutex);
  q.wakeup = std::move(hook);
}

void Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  Queue& q = TheQueue();
  PendingCall pending{&call};
  pending.next = q.newest.load(std::memory_order_relaxed);
  while (!q.newest.compare_exchange_weak(pending.next, &pending, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  q.bell.Ring();
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(q.mutex);
    wake = q.wakeup;
  }
  // Outside the lock: the hook may take the window layer's own lock.
  if (wake) (*wake)();
  std::unique_lock lock(q.mutex);
  q.finished.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

bool CheckSynchronize() {
  Queue& q = TheQueue();
  // A message loop looks on every turn: a look at an empty queue writes nothing.
  if (q.newest.load(std::memory_order_relaxed) == nullptr) return false;
  // Taken whole, and turned round to run the oldest first.
  PendingCall* taken = q.newest.exchange(nullptr, std::memory_order_acquire);
  PendingCall* now = nullptr;
  while (taken != nullptr) {
    PendingCall* const next = taken->next;
    taken->next = now;
    now = taken;
    taken = next;
  }
  const bool ranAny = now != nullptr;
  while (now != nullptr) {
    PendingCall* pending = now;
    // Read before the call is marked done: its caller may return and end its record at once.
    now = pending->next;
    std::exception_ptr error;
    try {
      (*pending->call)();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(q.mutex);
      // Handed over whole: the caller alone holds the exception from here on.
      pending->error = std::move(error);
      pending->done = true;
    }
    // After the lock, so that the woken caller does not have to wait for it; the caller's record
    // is not touched any more.
    q.finished.notify_all();
  }
  return ranAny;
}

void WakeSynchronizeWaiters() { TheQueue().bell.Ring(); }

void ServeSynchronizeUntil(const std::function<bool()>& done) {
  Queue& q = TheQueue();
  for (;;) {
    // Taken before the queue is served and done() tested: a call queued, or a wake-up, after it
    // changes the count, and the wait below then returns at once.
    const std::uint32_t seen = q.bell.Count();
    CheckSynchronize();
    if (done()) return;
    q.bell.Await(seen);
  }
}

}  // namespace rtl

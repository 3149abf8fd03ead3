#include "synchronize.h"

#include <atomic>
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

struct Queue {
  std::mutex mutex;
  std::condition_variable finished;  // a call has run
  // The calls waiting, newest first. Callers push without a lock and the main thread takes them
  // all at once, so that neither waits for the other on the way to a call: a main thread that
  // spins on the queue would otherwise take the lock the caller is about to take again.
  std::atomic<PendingCall*> newest = nullptr;
  // Under the lock; shared, so that a caller copies no function.
  std::shared_ptr<const std::function<void()>> wakeup;
  // Under the lock: bumped when a call is queued and by WakeSynchronizeWaiters. A main thread
  // that serves waits on `changed` for it to change. (std::atomic::wait would spare the woken main
  // thread the lock, but the MinGW GCC 12 library's form of it, without a futex, can miss a wake-up
  // and sleep for good: seen as a hang under Wine.)
  std::uint32_t signals = 0;
  std::condition_variable changed;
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
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(q.mutex);
    wake = q.wakeup;
    ++q.signals;
  }
  // After the lock, so that the woken main thread finds it free; the queue is static, and this
  // thread does not return before its call has run.
  q.changed.notify_all();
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

void WakeSynchronizeWaiters() {
  Queue& q = TheQueue();
  {
    std::lock_guard lock(q.mutex);
    ++q.signals;
  }
  q.changed.notify_all();
}

void ServeSynchronizeUntil(const std::function<bool()>& done) {
  Queue& q = TheQueue();
  for (;;) {
    CheckSynchronize();
    // Taken before the tests: whatever is queued or signalled after it changes the count, and
    // the wait below then returns at once.
    std::uint32_t seen = 0;
    {
      std::lock_guard lock(q.mutex);
      seen = q.signals;
    }
    if (done()) return;
    std::unique_lock lock(q.mutex);
    q.changed.wait(lock, [&] {
      return q.newest.load(std::memory_order_relaxed) != nullptr || q.signals != seen;
    });
  }
}

}  // namespace rtl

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
  // Bumped when a call is queued and by WakeSynchronizeWaiters; a main thread that serves waits
  // for it to change. A wait on a word of its own wakes the main thread without a lock to take
  // again, which a condition variable's wait would need.
  std::atomic<std::uint32_t> signals = 0;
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
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(q.mutex);
    wake = q.wakeup;
  }
  pending.next = q.newest.load(std::memory_order_relaxed);
  while (!q.newest.compare_exchange_weak(pending.next, &pending, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  // The queue is static, and this thread does not return before its call has run.
  WakeSynchronizeWaiters();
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
  q.signals.fetch_add(1, std::memory_order_release);
  q.signals.notify_all();
}

void ServeSynchronizeUntil(const std::function<bool()>& done) {
  Queue& q = TheQueue();
  for (;;) {
    CheckSynchronize();
    // Taken before the tests: whatever is queued or signalled after it changes the word, and
    // the wait below then returns at once.
    const std::uint32_t seen = q.signals.load(std::memory_order_acquire);
    if (done()) return;
    if (q.newest.load(std::memory_order_acquire) == nullptr) q.signals.wait(seen);
  }
}

}  // namespace rtl

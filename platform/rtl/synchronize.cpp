#include "synchronize.h"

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
// and serving a call allocate nothing. Its own condition variable wakes its caller alone when
// it has run: one shared by all callers would wake every one of them for each call served.
struct PendingCall {
  explicit PendingCall(const std::function<void()>& c) : call(&c) {}
  const std::function<void()>* call;
  PendingCall* next = nullptr;
  std::exception_ptr error = nullptr;
  bool done = false;
  std::condition_variable served;
};

// Everything under the one lock.
struct Queue {
  std::mutex mutex;
  PendingCall* oldest = nullptr;
  PendingCall** end = &oldest;  // where the next call is linked in
  // Counts every call queued and every WakeSynchronizeWaiters: a serving main thread sleeps
  // until it changes.
  std::uint64_t rings = 0;
  std::condition_variable rung;
  // Shared, so that a caller runs the hook outside the lock without copying it.
  std::shared_ptr<const std::function<void()>> wakeup;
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
  PendingCall pending(call);
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(q.mutex);
    *q.end = &pending;
    q.end = &pending.next;
    ++q.rings;
    wake = q.wakeup;
  }
  q.rung.notify_all();
  // Outside the lock: the hook may take the window layer's own lock.
  if (wake) (*wake)();
  std::unique_lock lock(q.mutex);
  pending.served.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

bool CheckSynchronize() {
  Queue& q = TheQueue();
  PendingCall* now = nullptr;
  {
    std::lock_guard lock(q.mutex);
    now = q.oldest;
    q.oldest = nullptr;
    q.end = &q.oldest;
  }
  const bool ranAny = now != nullptr;
  while (now != nullptr) {
    PendingCall* pending = now;
    std::exception_ptr error;
    try {
      (*pending->call)();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(q.mutex);
    // Read before the call is marked done: its caller may then return and end its record.
    now = pending->next;
    pending->error = std::move(error);
    pending->done = true;
    // Under the lock: the caller cannot see done, return and end the record before the lock
    // is let go of.
    pending->served.notify_one();
  }
  return ranAny;
}

void WakeSynchronizeWaiters() {
  Queue& q = TheQueue();
  {
    std::lock_guard lock(q.mutex);
    ++q.rings;
  }
  q.rung.notify_all();
}

void ServeSynchronizeUntil(const std::function<bool()>& done) {
  Queue& q = TheQueue();
  for (;;) {
    // Read before the queue is served and done() tested: a call queued, or a wake-up, after it
    // changes the count, and the wait below then returns at once.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(q.mutex);
      seen = q.rings;
    }
    CheckSynchronize();
    if (done()) return;
    std::unique_lock lock(q.mutex);
    q.rung.wait(lock, [&] { return q.rings != seen; });
  }
}

}  // namespace rtl

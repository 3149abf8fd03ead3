#include "synchronize.h"

#include <condition_variable>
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
  bool done = false;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;  // a call was queued, one finished, or waiters were woken
  PendingCall* first = nullptr;     // oldest first
  PendingCall* last = nullptr;
  std::shared_ptr<const std::function<void()>> wakeup;  // shared, so a caller copies no function
  unsigned long generation = 0;                         // bumped by WakeSynchronizeWaiters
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
    // Notified under the lock, as everywhere here: a thread that frees itself afterwards
    // leaves nothing behind that the main thread could race with at exit.
    std::lock_guard lock(q.mutex);
    (q.last != nullptr ? q.last->next : q.first) = &pending;
    q.last = &pending;
    wake = q.wakeup;
    q.changed.notify_all();
  }
  // Outside the lock: the hook may take the window layer's own lock.
  if (wake) (*wake)();
  std::unique_lock lock(q.mutex);
  q.changed.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

bool CheckSynchronize() {
  Queue& q = TheQueue();
  PendingCall* now = nullptr;
  {
    std::lock_guard lock(q.mutex);
    now = q.first;
    q.first = q.last = nullptr;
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
      q.changed.notify_all();
    }
  }
  return ranAny;
}

void WakeSynchronizeWaiters() {
  Queue& q = TheQueue();
  {
    std::lock_guard lock(q.mutex);
    ++q.generation;
    q.changed.notify_all();
  }
}

void ServeSynchronizeUntil(const std::function<bool()>& done) {
  Queue& q = TheQueue();
  for (;;) {
    CheckSynchronize();
    unsigned long seen;
    {
      std::lock_guard lock(q.mutex);
      seen = q.generation;
    }
    if (done()) return;
    std::unique_lock lock(q.mutex);
    q.changed.wait(lock, [&] { return q.first != nullptr || q.generation != seen; });
  }
}

}  // namespace rtl

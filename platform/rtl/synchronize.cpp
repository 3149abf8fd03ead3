#include "synchronize.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace rtl {
namespace {

struct PendingCall {
  const std::function<void()>* call;
  std::exception_ptr error;
  bool done = false;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;  // a call was queued, one finished, or waiters were woken
  std::deque<PendingCall*> calls;
  std::function<void()> wakeup;
  unsigned long generation = 0;  // bumped by WakeSynchronizeWaiters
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
  std::lock_guard lock(q.mutex);
  q.wakeup = std::move(wake);
}

void Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  Queue& q = TheQueue();
  PendingCall pending{&call, nullptr};
  std::function<void()> wake;
  {
    // Notified under the lock, as everywhere here: a thread that frees itself afterwards
    // leaves nothing behind that the main thread could race with at exit.
    std::lock_guard lock(q.mutex);
    q.calls.push_back(&pending);
    wake = q.wakeup;
    q.changed.notify_all();
  }
  if (wake) wake();
  std::unique_lock lock(q.mutex);
  q.changed.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

bool CheckSynchronize() {
  Queue& q = TheQueue();
  std::deque<PendingCall*> now;
  {
    std::lock_guard lock(q.mutex);
    now.swap(q.calls);
  }
  for (PendingCall* pending : now) {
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
  return !now.empty();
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
    q.changed.wait(lock, [&] { return !q.calls.empty() || q.generation != seen; });
  }
}

}  // namespace rtl

#include "synchronize.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include "windows_include.h"
#else
#include <sys/eventfd.h>

#include "posix/unique_fd.h"
#endif

namespace rtl {
namespace {

// The readiness a program's own loop waits on (SynchronizeWaitHandle): set while a call waits.
#ifdef _WIN32
class WaitSignal {
 public:
  WaitSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "CreateEvent");
  }
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;
  ~WaitSignal() { CloseHandle(event_); }
  SynchronizeHandle Get() const { return event_; }
  void Set() const { SetEvent(event_); }
  void Clear() const { ResetEvent(event_); }

 private:
  HANDLE event_;
};
#else
class WaitSignal {
 public:
  WaitSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  SynchronizeHandle Get() const { return fd_.Get(); }
  // A full counter (2^64 - 2 calls unserved) cannot happen: each call waits to be served.
  void Set() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_.Get(), &one, sizeof one);
  }
  // One read empties the counter; EAGAIN: it was empty.
  void Clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_.Get(), &count, sizeof count);
  }

 private:
  corvane::UniqueFd fd_;
};
#endif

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
  // Made by the first SynchronizeWaitHandle: a program that never asks for it has none.
  std::unique_ptr<WaitSignal> signal;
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
    if (q.signal) q.signal->Set();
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
    // Cleared with the queue taken, under the lock: a call queued later sets it again.
    if (q.signal) q.signal->Clear();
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

SynchronizeHandle SynchronizeWaitHandle() {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mutex);
  if (!q.signal) {
    q.signal = std::make_unique<WaitSignal>();
    // Calls queued before there was a handle are waiting too.
    if (q.oldest != nullptr) q.signal->Set();
  }
  return q.signal->Get();
}

bool ServeSynchronizeFor(std::chrono::milliseconds timeout) {
  Queue& q = TheQueue();
  {
    std::unique_lock lock(q.mutex);
    q.rung.wait_for(lock, timeout, [&] { return q.oldest != nullptr; });
  }
  return CheckSynchronize();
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

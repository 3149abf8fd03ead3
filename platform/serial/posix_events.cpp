// Event objects and the wait on several of them.
//
// Waits only ever involve our own events: every event state lives under one lock, and a waiter
// sleeps in poll() on its thread's waker, which it registers with each event it waits for.
// SetEvent wakes exactly those waiters. A wait with no time-out never wakes on its own.
//
// A waiter for an event that a pending comm-event wait will signal does the device's work
// meanwhile: it polls the device beside its waker (SetEvent and every change of the device wake
// it there), so the monitor's own thread is the only one a port needs.
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

// Guards the state of every event (constant-initialised, so usable from any static context).
std::mutex eventsMutex;

// A wait is for one event or for two (the monitor's close event and its wait's event).
constexpr DWORD kMaximumWaitObjects = 2;

thread_local std::unique_ptr<Waker> threadWaker;

}  // namespace

// --- Waker -------------------------------------------------------------------------------------

const Waker& Waker::ForThisThread() {
  if (!threadWaker) {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category());
    threadWaker = std::make_unique<Waker>(std::move(fd));
  }
  return *threadWaker;
}

void Waker::Wake() const {
  if (threadWaker.get() == this) return;
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the eventfd readable, which is all we need.
  [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

void Waker::Drain() const {
  std::uint64_t drained = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_.Get(), &drained, sizeof drained);
}

// --- Events ------------------------------------------------------------------------------------

void Event::SetLocked() {
  signalled_ = true;
  for (const Waker* waiter : waiters_) waiter->Wake();
}

void Event::Set() {
  std::lock_guard lock(eventsMutex);
  SetLocked();
}

void Event::Reset() {
  std::lock_guard lock(eventsMutex);
  signalled_ = false;
}

void Event::Bind(const std::shared_ptr<Pollable>& device) {
  std::lock_guard lock(eventsMutex);
  bound_ = device;
  boundTo_ = device.get();
  for (const Waker* waiter : waiters_) waiter->Wake();
}

void Event::UnbindAndSet(const Pollable* device) {
  std::lock_guard lock(eventsMutex);
  if (boundTo_ == device) {
    bound_.reset();
    boundTo_ = nullptr;
  }
  SetLocked();
}

std::size_t WaitersOn(HANDLE event) {
  const std::shared_ptr<Event> found = handles::FindAs<Event>(event);
  if (!found) return 0;
  std::lock_guard lock(eventsMutex);
  return found->waiters_.size();
}

struct EventWait {
  using Events = std::vector<std::shared_ptr<Event>>;

  // The wait's condition, checked under the events' lock: the lowest signalled index wins. The
  // events are manual-reset, so a signal is seen by every waiter and taken by none.
  static std::optional<DWORD> FirstSignalled(const Events& events) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i]->signalled_) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    return std::nullopt;
  }

  static std::vector<std::weak_ptr<Pollable>> BoundDevices(const Events& events) {
    std::vector<std::weak_ptr<Pollable>> devices;
    for (const auto& event : events)
      if (event->boundTo_ != nullptr) devices.push_back(event->bound_);
    return devices;
  }

  // Polls the devices and the waker once, at most for timeout milliseconds (-1: no limit), and
  // lets each device handle what happened.
  static void PollOnce(const std::vector<std::shared_ptr<Pollable>>& devices, const Waker& waker,
                       int timeout) {
    std::vector<pollfd> watched(devices.size() + 1);
    watched[0] = {waker.Fd(), POLLIN, 0};
    // Every device that registered the waker must unregister it, whatever fails: the waker goes
    // with its thread.
    std::size_t begun = 0;
    const auto endPolls = [&](int pollError) {
      std::exception_ptr failure;
      for (std::size_t i = 0; i < begun; ++i) {
        try {
          devices[i]->EndPoll(watched[i + 1], waker, pollError);
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
    };
    try {
      for (; begun < devices.size(); ++begun) {
        const int wanted = devices[begun]->BeginPoll(watched[begun + 1], waker);
        if (wanted >= 0 && (timeout < 0 || wanted < timeout)) timeout = wanted;
      }
    } catch (...) {
      for (std::size_t i = 0; i < begun; ++i) watched[i + 1].fd = -1;  // nothing to handle
      endPolls(0);
      throw;
    }
    const int ready = RetryOnInterrupt(
        [&] { return ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeout); });
    const int pollError = ready < 0 ? errno : 0;
    if (watched[0].revents & POLLIN) waker.Drain();
    endPolls(pollError);
  }

  static DWORD Wait(const Events& events, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // Declared before the lock, so that the last reference to a device never goes while the
    // events' lock is held (a device's own lock comes before it).
    std::vector<std::shared_ptr<Pollable>> devices;
    std::unique_lock lock(eventsMutex);
    if (auto result = FirstSignalled(events)) return *result;
    // A look that waits for nothing; one for a bound event still serves its device once below.
    const auto anyBound = [&] {
      return std::any_of(events.begin(), events.end(),
                         [](const auto& event) { return event->boundTo_ != nullptr; });
    };
    if (milliseconds == 0 && !anyBound()) return WAIT_TIMEOUT;
    lock.unlock();
    const Waker& waker = Waker::ForThisThread();
    lock.lock();

    // From here on a Set or a Bind of any of the events wakes this thread through its waker.
    for (const auto& event : events) event->waiters_.push_back(&waker);
    struct Unregister {
      const Events& events;
      const Waker* waker;
      ~Unregister() {  // runs while the lock is still held
        for (const auto& event : events) std::erase(event->waiters_, waker);
      }
    } unregister{events, &waker};

    for (;;) {
      if (auto result = FirstSignalled(events)) return *result;
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
      }
      // A comm-event wait will signal: serve its device while waiting.
      const std::vector<std::weak_ptr<Pollable>> bound = BoundDevices(events);
      lock.unlock();
      devices.clear();
      for (const auto& device : bound)
        if (auto alive = device.lock()) devices.push_back(std::move(alive));
      PollOnce(devices, waker, timeout);
      devices.clear();
      lock.lock();
      if (auto result = FirstSignalled(events)) return *result;
      if (milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
  }
};

}  // namespace winapi::posix

namespace winapi {

HANDLE CreateEventA(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    const char* name) {
  return posix::Guarded(HANDLE{nullptr}, [&]() -> HANDLE {
    // Named events would be shared between processes, and auto-reset ones would hand a signal
    // to one waiter only; nothing here needs either (see serial.h).
    if (name != nullptr || manualReset == FALSE) {
      posix::SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    return posix::handles::Insert(std::make_shared<posix::Event>(initialState != FALSE));
  });
}

BOOL SetEvent(HANDLE event) {
  auto found = posix::handles::FindAs<posix::Event>(event);
  if (!found) return posix::Fail(ERROR_INVALID_HANDLE);
  found->Set();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return posix::Guarded(WAIT_FAILED, [&]() -> DWORD {
    if (count == 0 || count > posix::kMaximumWaitObjects || handles == nullptr) {
      posix::SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    // Only a wait for any one of the events is offered (see serial.h).
    if (waitAll != FALSE) {
      posix::SetLastError(ERROR_NOT_SUPPORTED);
      return WAIT_FAILED;
    }
    // The wait holds its own references: an event closed meanwhile stays valid for it.
    std::vector<std::shared_ptr<posix::Event>> events;
    events.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      auto event = posix::handles::FindAs<posix::Event>(handles[i]);
      if (!event) {  // unknown, closed, or not an event (a port is not waitable here)
        posix::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      events.push_back(std::move(event));
    }
    return posix::EventWait::Wait(events, milliseconds);
  });
}

}  // namespace winapi

// Event objects and the wait on several of them.
//
// Waits only ever involve our own events, so no file descriptor is spent on them: every event
// state lives under one lock, and a waiter sleeps on its own condition variable, which it
// registers with each event it waits for. SetEvent wakes exactly those waiters. A wait with no
// time-out never wakes on its own.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

// Guards the state of every event (constant-initialised, so usable from any static context).
std::mutex eventsMutex;

constexpr DWORD kMaximumWaitObjects = 64;

}  // namespace

void Event::Set() {
  std::lock_guard lock(eventsMutex);
  signalled_ = true;
  for (std::condition_variable* waiter : waiters_) waiter->notify_one();
}

void Event::Reset() {
  std::lock_guard lock(eventsMutex);
  signalled_ = false;
}

struct EventWait {
  // The wait's condition, checked under the events' lock. When met, an auto-reset event that
  // satisfies it is taken (reset) in the same step, so two waiters never both take one signal.
  static std::optional<DWORD> TryTake(const std::vector<std::shared_ptr<Event>>& events,
                                      bool waitAll) {
    if (!waitAll) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        Event& event = *events[i];
        if (!event.signalled_) continue;
        if (!event.manualReset_) event.signalled_ = false;
        return WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      return std::nullopt;
    }
    for (const auto& event : events)
      if (!event->signalled_) return std::nullopt;
    for (const auto& event : events)
      if (!event->manualReset_) event->signalled_ = false;
    return WAIT_OBJECT_0;
  }

  static DWORD Wait(const std::vector<std::shared_ptr<Event>>& events, bool waitAll,
                    DWORD milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::condition_variable wake;
    std::unique_lock lock(eventsMutex);
    if (auto result = TryTake(events, waitAll)) return *result;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    for (const auto& event : events) event->waiters_.push_back(&wake);
    struct Unregister {
      const std::vector<std::shared_ptr<Event>>& events;
      std::condition_variable* wake;
      ~Unregister() {  // runs while the lock is still held
        for (const auto& event : events) std::erase(event->waiters_, wake);
      }
    } unregister{events, &wake};

    for (;;) {
      if (milliseconds == INFINITE) {
        wake.wait(lock);
      } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (auto result = TryTake(events, waitAll)) return *result;
        return WAIT_TIMEOUT;
      }
      if (auto result = TryTake(events, waitAll)) return *result;
    }
  }
};

}  // namespace winapi::posix

namespace winapi {

HANDLE CreateEventA(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    const char* name) {
  return posix::Guarded(HANDLE{nullptr}, [&]() -> HANDLE {
    // Named events would be shared between processes; nothing here needs them.
    if (name != nullptr) {
      posix::SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    return posix::handles::Insert(
        std::make_shared<posix::Event>(manualReset != FALSE, initialState != FALSE));
  });
}

BOOL SetEvent(HANDLE event) {
  auto found = posix::handles::FindAs<posix::Event>(event);
  if (!found) return posix::Fail(ERROR_INVALID_HANDLE);
  found->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto found = posix::handles::FindAs<posix::Event>(event);
  if (!found) return posix::Fail(ERROR_INVALID_HANDLE);
  found->Reset();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return posix::Guarded(WAIT_FAILED, [&]() -> DWORD {
    if (count == 0 || count > posix::kMaximumWaitObjects || handles == nullptr) {
      posix::SetLastError(ERROR_INVALID_PARAMETER);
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
      // Waiting for all of a list that names one event twice could never be told apart from
      // waiting for it once; it is refused as a malformed request.
      if (waitAll != FALSE && std::find(events.begin(), events.end(), event) != events.end()) {
        posix::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
      events.push_back(std::move(event));
    }
    return posix::EventWait::Wait(events, waitAll != FALSE, milliseconds);
  });
}

}  // namespace winapi

// Event objects and the wait on one or two of them. See Event and WaitForEvents in
// posix_internal.h.
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

// A wait is for one event or for two (the monitor's close event and its wait's event).
constexpr std::size_t kMaximumWaitObjects = 2;

std::optional<DWORD> FirstSignalled(const std::vector<std::shared_ptr<Event>>& events) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i]->Signalled()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
  return std::nullopt;
}

}  // namespace

Event::Event(bool initialState) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::generic_category());
  if (initialState) Set();
}

void Event::Set() {
  std::lock_guard lock(mutex_);
  if (signalled_) return;
  const std::uint64_t one = 1;
  // Only fails for a full counter, which a drained one never is.
  [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
  signalled_ = true;
}

bool Event::Signalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

void Event::BeginRequest(std::weak_ptr<Port> port) {
  std::lock_guard lock(mutex_);
  port_ = std::move(port);
  if (!signalled_) return;
  std::uint64_t drained = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_.Get(), &drained, sizeof drained);
  signalled_ = false;
}

std::shared_ptr<Port> Event::Requester() const {
  std::lock_guard lock(mutex_);
  return port_.lock();
}

DWORD WaitForEvents(const std::vector<std::shared_ptr<Event>>& events, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  struct Serving {
    std::shared_ptr<Port> port;  // keeps the descriptor; let go of outside every lock
    pollfd* watched = nullptr;
  };
  for (bool first = true;; first = false) {
    if (auto result = FirstSignalled(events)) return *result;
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    // Each event's descriptor, then the device and wake-up of each pending wait they end.
    pollfd watched[kMaximumWaitObjects * 3];
    Serving serving[kMaximumWaitObjects];
    std::size_t count = 0;
    std::size_t served = 0;
    for (const auto& event : events) watched[count++] = {event->Fd(), POLLIN, 0};
    for (const auto& event : events) {
      Serving& next = serving[served];
      next.port = event->Requester();
      int wanted = -1;
      if (!next.port || !next.port->BeginServing(*event, &watched[count], wanted)) continue;
      next.watched = &watched[count];
      count += 2;
      ++served;
      if (wanted >= 0 && (timeout < 0 || wanted < timeout)) timeout = wanted;
    }
    // A look that waits for nothing still serves the device once.
    if (timeout == 0 && (!first || served == 0)) return WAIT_TIMEOUT;
    const int ready =
        RetryOnInterrupt([&] { return ::poll(watched, static_cast<nfds_t>(count), timeout); });
    const int pollError = ready < 0 ? errno : 0;
    for (std::size_t i = 0; i < served; ++i)
      serving[i].port->EndServing(serving[i].watched, pollError);
    // Out of kernel memory with no request to end: tell the caller rather than try again at once.
    if (pollError != 0 && served == 0) throw std::system_error(pollError, std::generic_category());
  }
}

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
    for (DWORD i = 0; i < count; ++i) {
      auto event = posix::handles::FindAs<posix::Event>(handles[i]);
      if (!event) {  // unknown, closed, or not an event (a port is not waitable here)
        posix::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      events.push_back(std::move(event));
    }
    return posix::WaitForEvents(events, milliseconds);
  });
}

}  // namespace winapi

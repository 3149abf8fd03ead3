// Event objects and the wait on one or two of them. See Event and WaitForEvents in
// posix_internal.h.
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

// A wait is for one event or for two (the monitor's close event and its wait's event).
constexpr std::size_t kMaximumWaitObjects = 2;

// The longest a wait sleeps before it looks at its events again. A Set whose wake-up could not
// be written (its descriptor refused the write) still marks the event, and is seen then: no
// wait, and so no wait of Close, is without a limit whatever fails.
constexpr int kLongestSleepMs = 1000;

}  // namespace

UniqueFd MakeEventFd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw std::system_error(errno, std::generic_category());
  return fd;
}

void Post(int eventFd) {
  const std::uint64_t one = 1;
  // Fails for a full counter, which is readable all the same; a wake-up lost otherwise is found
  // by the sleeper's next look (kLongestSleepMs).
  [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

void Drain(int eventFd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(eventFd, &count, sizeof count);
}

void Event::Set() {
  std::lock_guard lock(mutex_);
  if (!signalled_ && fd_) Post(fd_.Get());
  signalled_ = true;
}

bool Event::Signalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

int Event::Fd() {
  std::lock_guard lock(mutex_);
  if (!fd_) {
    fd_ = MakeEventFd();
    if (signalled_) Post(fd_.Get());
  }
  return fd_.Get();
}

void Event::BeginRequest(std::weak_ptr<Port> port) {
  std::lock_guard lock(mutex_);
  port_ = std::move(port);
  if (signalled_ && fd_) Drain(fd_.Get());
  signalled_ = false;
}

std::shared_ptr<Port> Event::Requester() const {
  std::lock_guard lock(mutex_);
  return port_.lock();
}

DWORD WaitForEvents(const std::vector<std::shared_ptr<Event>>& events, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (bool first = true;; first = false) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i]->Signalled()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    // The device and wake-up of each pending wait the events end, then the events' own
    // descriptors. The ports served are held until the poll() is done, outside every lock.
    pollfd watched[kMaximumWaitObjects * 3];
    std::shared_ptr<Port> served[kMaximumWaitObjects];
    std::size_t servedCount = 0;
    for (const auto& event : events) {
      auto port = event->Requester();
      int wanted = -1;
      if (!port || !port->BeginServing(*event, &watched[2 * servedCount], wanted)) continue;
      served[servedCount++] = std::move(port);
      if (wanted >= 0 && (timeout < 0 || wanted < timeout)) timeout = wanted;
    }
    // A look that waits for nothing still serves the device once.
    if (timeout == 0 && (!first || servedCount == 0)) return WAIT_TIMEOUT;
    if (timeout < 0 || timeout > kLongestSleepMs) timeout = kLongestSleepMs;
    std::size_t count = 2 * servedCount;
    for (const auto& event : events) watched[count++] = {event->Fd(), POLLIN, 0};
    const int ready =
        RetryOnInterrupt([&] { return ::poll(watched, static_cast<nfds_t>(count), timeout); });
    const int pollError = ready < 0 ? errno : 0;
    for (std::size_t i = 0; i < servedCount; ++i) served[i]->EndServing(&watched[2 * i], pollError);
    // Out of kernel memory with no request to end: tell the caller rather than try again at once.
    if (pollError != 0 && servedCount == 0)
      throw std::system_error(pollError, std::generic_category());
  }
}

}  // namespace winapi::posix

namespace winapi {

using posix::Fail;

HANDLE CreateEventA(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    const char* name) {
  return posix::Guarded(HANDLE{nullptr}, [&]() -> HANDLE {
    // Named events would be shared between processes, and auto-reset ones would hand a signal
    // to one waiter only; nothing here needs either (see serial.h).
    if (name != nullptr || manualReset == FALSE) return Fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    return posix::handles::Insert(std::make_shared<posix::Event>(initialState != FALSE));
  });
}

BOOL SetEvent(HANDLE event) {
  auto found = posix::handles::FindAs<posix::Event>(event);
  if (!found) return Fail(ERROR_INVALID_HANDLE);
  found->Set();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return posix::Guarded(WAIT_FAILED, [&]() -> DWORD {
    if (count == 0 || count > posix::kMaximumWaitObjects || handles == nullptr)
      return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // Only a wait for any one of the events is offered (see serial.h).
    if (waitAll != FALSE) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    // The wait holds its own references: an event closed meanwhile stays valid for it.
    std::vector<std::shared_ptr<posix::Event>> events;
    for (DWORD i = 0; i < count; ++i) {
      events.push_back(posix::handles::FindAs<posix::Event>(handles[i]));
      // Unknown, closed, or not an event (a port is not waitable here).
      if (!events.back()) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    return posix::WaitForEvents(events, milliseconds);
  });
}

}  // namespace winapi

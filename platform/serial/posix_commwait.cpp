// The comm-event wait and its watcher thread: SetCommMask, WaitCommEvent, GetOverlappedResult,
// and the end of it all in CloseHandle. The behaviour is described in posix_port.h.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "serial/posix_port.h"

namespace winapi::posix {

namespace {

// Every event bit SetCommMask accepts (EV_RXCHAR .. EV_RING and the four Windows defines above
// them, which never occur here).
constexpr DWORD kAcceptedEvents = 0x1FFF;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// UART counters have no wake-up of their own (TIOCMIWAIT blocks and cannot be interrupted
// short of a signal), so modem lines are sampled this often, and only where a driver has them
// and the mask asks for them.
constexpr int kLineSampleMs = 20;
// While a UART sends, the output queue is looked at again after about the time it needs.
constexpr int kLongestDrainWaitMs = 100;
constexpr int kBitsPerByte = 10;

BOOL RecordResult(const OVERLAPPED& record, DWORD* transferred) {
  if (transferred != nullptr) *transferred = static_cast<DWORD>(record.InternalHigh);
  if (record.Internal == 0) return TRUE;
  if ((record.Internal & kRecordFailed) == kRecordFailed)
    return Fail(static_cast<DWORD>(record.Internal & ~kRecordFailed));
  return Fail(ERROR_GEN_FAILURE);
}

}  // namespace

void Port::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
    stopWatcher_ = true;
    WakeWatcherLocked();
  }
  // No wait can start the watcher again once closed_ is set, so watcher_ is stable here.
  if (watcher_.joinable()) watcher_.join();
}

BOOL Port::SetMask(DWORD mask) {
  if (mask & ~kAcceptedEvents) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  mask_ = mask;
  history_ = 0;  // events of the old mask are not carried over
  if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
  WakeWatcherLocked();  // what it samples may have changed
  return TRUE;
}

BOOL Port::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
  if (eventMask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock lock(mutex_);
  if (overlapped != nullptr) return StartWaitLocked(eventMask, overlapped);
  // Without a record the call itself waits, on a record of its own.
  OVERLAPPED record{};
  if (StartWaitLocked(eventMask, &record) != FALSE) return TRUE;
  if (record.Internal != kRecordPending) return FALSE;
  completed_.wait(lock, [&] { return record.Internal != kRecordPending; });
  return RecordResult(record, nullptr);
}

BOOL Port::StartWaitLocked(DWORD* eventMask, OVERLAPPED* record) {
  if (closed_) return Fail(ERROR_INVALID_HANDLE);
  // The running wait owns its record and event; a second one must not touch them.
  if (pending_) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Event> event;
  if (record->hEvent != nullptr) {
    event = handles::FindAs<Event>(record->hEvent);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    // As with an overlapped request on Windows, the event goes to non-signalled when the
    // request begins, so it is signalled only by this request's end.
    event->Reset();
  }
  const auto failAtOnce = [&](DWORD error) {
    CompleteRecord(record, error, 0);
    return Fail(error);
  };
  if (mask_ == 0) return failAtOnce(ERROR_INVALID_PARAMETER);
  if (vanished_) return failAtOnce(ERROR_GEN_FAILURE);
  if (const DWORD happened = history_ & mask_) {
    history_ = 0;
    *eventMask = happened;
    CompleteRecord(record, ERROR_SUCCESS, 0);
    if (event) event->Set();
    return TRUE;
  }
  EnsureWatcherLocked();
  *eventMask = 0;
  record->InternalHigh = 0;
  record->Internal = kRecordPending;
  pending_ = PendingWait{record, eventMask, std::move(event)};
  WakeWatcherLocked();  // it may have to look at the device differently now
  return Fail(ERROR_IO_PENDING);
}

BOOL Port::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock lock(mutex_);
  if (overlapped->Internal == kRecordPending) {
    if (wait == FALSE) return Fail(ERROR_IO_INCOMPLETE);
    // Only this port's own wait can end; waiting for a record it does not run would never end.
    if (!pending_ || pending_->record != overlapped) return Fail(ERROR_INVALID_PARAMETER);
    completed_.wait(lock, [&] { return overlapped->Internal != kRecordPending; });
  }
  return RecordResult(*overlapped, transferred);
}

void Port::RaiseLocked(DWORD occurred) {
  const DWORD events = occurred & mask_;
  if (events == 0) return;
  if (pending_)
    CompleteWaitLocked(events, ERROR_SUCCESS);
  else
    history_ |= events;
}

void Port::CompleteWaitLocked(DWORD events, DWORD error) {
  PendingWait wait = std::move(*pending_);
  pending_.reset();
  *wait.eventMask = error == ERROR_SUCCESS ? events : 0;
  CompleteRecord(wait.record, error, 0);
  // From here on the caller's record and mask word are the caller's again.
  if (wait.event) wait.event->Set();
  completed_.notify_all();
}

void Port::NoteArrivalLocked(const unsigned char* bytes, std::size_t count) {
  DWORD events = EV_RXCHAR;
  if ((mask_ & EV_RXFLAG) && std::memchr(bytes, static_cast<unsigned char>(kept_.EvtChar), count))
    events |= EV_RXFLAG;
  RaiseLocked(events);
}

// --- The watcher -----------------------------------------------------------------------------

void Port::EnsureWatcherLocked() {
  if (watcher_.joinable()) return;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw std::system_error(errno, std::generic_category());
  wake_ = std::move(wake);
  try {
    watcher_ = std::thread([this] { WatchLoop(); });
  } catch (const std::system_error&) {
    throw std::bad_alloc();  // out of threads is out of resources, not "access denied"
  }
}

void Port::WakeWatcherLocked() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the eventfd readable, which is all we need.
  [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

int Port::WatchTimeoutLocked() const {
  int timeout = -1;  // no traffic, no wake-up
  if (vanished_) return timeout;
  if (txDraining_) {
    int unsent = 0;
    ::ioctl(fd_.Get(), TIOCOUTQ, &unsent);
    const long baud = kept_.BaudRate > 0 ? static_cast<long>(kept_.BaudRate) : 9600;
    const long needed = static_cast<long>(unsent) * kBitsPerByte * 1000 / baud + 1;
    timeout = static_cast<int>(std::clamp<long>(needed, 1, kLongestDrainWaitMs));
  }
  if (hasCounters_ && (mask_ & kModemEvents))
    timeout = timeout < 0 ? kLineSampleMs : std::min(timeout, kLineSampleMs);
  return timeout;
}

void Port::ReceiveLocked() {
  unsigned char chunk[4096];
  while (!vanished_ && received_.size() < ReceiveCapacityLocked()) {
    const std::size_t room = std::min(sizeof chunk, ReceiveCapacityLocked() - received_.size());
    DWORD error = ERROR_SUCCESS;
    const long got = ReadDeviceLocked(chunk, room, error);
    if (got < 0) {
      // A device that keeps reporting input it cannot deliver would turn the watcher into a
      // busy loop; it is treated as gone.
      DeviceVanishedLocked();
      return;
    }
    if (got == 0) return;
    received_.insert(received_.end(), chunk, chunk + got);
    NoteArrivalLocked(chunk, static_cast<std::size_t>(got));
  }
}

void Port::CheckOutputLocked() {
  if (!txDraining_ || vanished_) return;
  int unsent = 0;
  // A driver without an output count (ENOTTY) has nothing it could report as still queued.
  if (::ioctl(fd_.Get(), TIOCOUTQ, &unsent) == 0 && unsent > 0) return;
  txDraining_ = false;
  RaiseLocked(EV_TXEMPTY);
}

void Port::CheckLineSignalsLocked() {
  LineCounters now;
  if (vanished_ || !ReadCounters(now)) return;
  const DWORD events = CommEventsBetween(eventCounters_, now);
  eventCounters_ = now;
  RaiseLocked(events);
}

void Port::WatchLoop() {
  std::unique_lock lock(mutex_);
  while (!stopWatcher_) {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {fd_.Get(), 0, 0}};
    nfds_t count = 1;
    if (!vanished_) {
      // Input is taken only while the queue has room; hang-up and errors are always reported.
      fds[1].events = received_.size() < ReceiveCapacityLocked() ? POLLIN : 0;
      count = 2;
    }
    const int timeout = WatchTimeoutLocked();
    lock.unlock();
    const int ready = RetryOnInterrupt([&] { return ::poll(fds, count, timeout); });
    const int pollError = errno;
    lock.lock();
    if (ready < 0) {
      // Out of kernel memory: tell a waiting caller, then try again a little later.
      if (pending_) CompleteWaitLocked(0, ErrorFromErrno(pollError));
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kLineSampleMs));
      lock.lock();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &drained, sizeof drained);
    }
    if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      DeviceVanishedLocked();
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) ReceiveLocked();
    CheckOutputLocked();
    CheckLineSignalsLocked();
  }
}

}  // namespace winapi::posix

namespace winapi {

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  return posix::WithPort(file, [&](posix::Port& port) { return port.SetMask(eventMask); });
}

BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  return posix::WithPort(file,
                         [&](posix::Port& port) { return port.WaitEvent(eventMask, overlapped); });
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  return posix::WithPort(file, [&](posix::Port& port) {
    return port.OverlappedResult(overlapped, transferred, wait);
  });
}

}  // namespace winapi

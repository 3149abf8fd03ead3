// The comm-event wait and the serving of the device while somebody waits: SetCommMask,
// WaitCommEvent, GetOverlappedResult, and the end of it all in CloseHandle. The behaviour is
// described in posix_port.h.
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "serial/posix_port.h"

namespace winapi::posix {

namespace {

// Every event bit SetCommMask accepts (EV_RXCHAR .. EV_RING and the four Windows defines above
// them, which never occur here).
constexpr DWORD kAcceptedEvents = 0x1FFF;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

// UART counters have no wake-up of their own (TIOCMIWAIT blocks and cannot be interrupted
// short of a signal, and never wakes for a UART that raises no modem-status interrupt), so modem
// lines are sampled this often, and only where a driver has them and the mask asks for them.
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
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
  WakePollersLocked();
  // The device is given up here, not with the last reference to the port (a thread serving it
  // may hold one a moment longer), so that a new opening finds it free at once. A poll() in
  // progress, or about to begin, keeps the open file and with it the lock and the exclusive
  // mode: both are given up explicitly, and the last poller closes the descriptor
  // (EndPollLocked), so that a late poll() never holds the next opening's file under the same
  // number.
  // Output the driver still holds (flow control can hold it for good, a device may never read
  // it) is dropped, as closing a port drops it on Windows; otherwise close() would wait out the
  // driver's closing delay (30 s by default) for it. The flush drops it where the driver can
  // (the 8250); what a driver keeps all the same (cdc_acm: what it has handed to the device) the
  // descriptor's close leaves behind (CloseWithoutWaiting). A pseudo-terminal holds none: what
  // it took is the far side's already.
  int unsent = 0;
  if (tty_ && traits_.queuesOutput && ::ioctl(fd_.Get(), TIOCOUTQ, &unsent) == 0 && unsent > 0)
    ::ioctl(fd_.Get(), TCFLSH, TCOFLUSH);
  // Exclusive mode is a property of the tty, not of our descriptor: it would stay while another
  // program still has the device open.
  if (tty_ && exclusive_ && !traits_.exclusiveModeOutlivesOpeners) ::ioctl(fd_.Get(), TIOCNXCL);
  if (!pollers_.empty()) {
    ::flock(fd_.Get(), LOCK_UN);  // the lock is the open file's, not ours
    return;
  }
  CloseDeviceLocked();
}

void Port::CloseDeviceLocked() {
  if (fd_ && tty_ && traits_.queuesOutput) CloseWithoutWaiting(fd_.Release());
  fd_.Reset();
}

BOOL Port::SetMask(DWORD mask) {
  if (mask & ~kAcceptedEvents) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  mask_ = mask;
  history_ = 0;  // events of the old mask are not carried over
  // Levels are compared from here on: a change while the lines were not watched is no event.
  if (int lines = 0; ReadModemLines(lines)) modemLines_ = lines;
  if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
  WakePollersLocked();  // what they sample may have changed
  return TRUE;
}

BOOL Port::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
  // Only the overlapped form, the one the component uses (see serial.h).
  if (eventMask == nullptr || overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  return StartWaitLocked(eventMask, overlapped);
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
  // What happened while nobody served the port completes this wait at once.
  LookAtDeviceLocked();
  if (vanished_) return failAtOnce(ERROR_GEN_FAILURE);
  if (const DWORD happened = history_ & mask_) {
    history_ = 0;
    *eventMask = happened;
    CompleteRecord(record, ERROR_SUCCESS, 0);
    if (event) event->Set();
    return TRUE;
  }
  *eventMask = 0;
  record->InternalHigh = 0;
  record->Internal = kRecordPending;
  // Whoever waits for the event from now on serves the device.
  if (event) event->Bind(shared_from_this());
  pending_ = PendingWait{record, eventMask, std::move(event)};
  return Fail(ERROR_IO_PENDING);
}

BOOL Port::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock lock(mutex_);
  if (overlapped->Internal == kRecordPending) {
    // Only this port's own wait can end; waiting for a record it does not run would never end.
    if (!pending_ || pending_->record != overlapped) {
      if (wait == FALSE) return Fail(ERROR_IO_INCOMPLETE);
      return Fail(ERROR_INVALID_PARAMETER);
    }
    if (wait == FALSE) {
      // A caller that only ever asks still sees the wait end.
      LookAtDeviceLocked();
      if (overlapped->Internal == kRecordPending) return Fail(ERROR_IO_INCOMPLETE);
    } else {
      AwaitRecordLocked(lock, overlapped, Waker::ForThisThread());
    }
  }
  return RecordResult(*overlapped, transferred);
}

void Port::AwaitRecordLocked(std::unique_lock<std::mutex>& lock, const OVERLAPPED* record,
                             const Waker& waker) {
  while (record->Internal == kRecordPending) {
    // Registered while the lock is held: whatever ends the wait from here on wakes this poll.
    pollfd fds[2] = {{waker.Fd(), POLLIN, 0}, {-1, 0, 0}};
    const int timeout = BeginPollLocked(fds[1], waker);
    lock.unlock();
    const int ready = RetryOnInterrupt([&] { return ::poll(fds, 2, timeout); });
    const int pollError = ready < 0 ? errno : 0;
    if (fds[0].revents & POLLIN) waker.Drain();
    lock.lock();
    EndPollLocked(fds[1], waker, pollError);
  }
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
  if (wait.event) wait.event->UnbindAndSet(this);
  WakePollersLocked();  // a thread in GetOverlappedResult or WaitCommEvent
}

void Port::NoteArrivalLocked(const unsigned char* bytes, std::size_t count) {
  DWORD events = EV_RXCHAR;
  if ((mask_ & EV_RXFLAG) && std::memchr(bytes, static_cast<unsigned char>(kept_.EvtChar), count))
    events |= EV_RXFLAG;
  RaiseLocked(events);
}

// --- Serving the device ----------------------------------------------------------------------

int Port::BeginPoll(pollfd& watched, const Waker& waker) {
  std::lock_guard lock(mutex_);
  return BeginPollLocked(watched, waker);
}

void Port::EndPoll(const pollfd& watched, const Waker& waker, int pollError) {
  std::lock_guard lock(mutex_);
  EndPollLocked(watched, waker, pollError);
}

int Port::BeginPollLocked(pollfd& watched, const Waker& waker) {
  pollers_.push_back(&waker);
  watched = {-1, 0, 0};
  // A hung-up device would report its hang-up for ever: once noted, it is not polled again.
  if (closed_ || vanished_) return -1;
  watched.fd = fd_.Get();
  // Input is taken only while the queue has room; hang-up and errors are always reported.
  watched.events = received_.size() < ReceiveCapacityLocked() ? POLLIN : 0;
  return PollTimeoutLocked();
}

void Port::EndPollLocked(const pollfd& watched, const Waker& waker, int pollError) {
  if (auto found = std::find(pollers_.begin(), pollers_.end(), &waker); found != pollers_.end())
    pollers_.erase(found);
  if (closed_) {
    if (pollers_.empty()) CloseDeviceLocked();  // kept by Close for the pollers
    return;
  }
  if (watched.fd < 0) return;
  if (pollError != 0) {
    // Out of kernel memory: tell a waiting caller rather than try again at once.
    if (pending_) CompleteWaitLocked(0, ErrorFromErrno(pollError));
    return;
  }
  if (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    DeviceVanishedLocked();
    return;
  }
  if (watched.revents & POLLIN) ReceiveLocked();
  CheckOutputLocked();
  CheckLineSignalsLocked();
}

void Port::LookAtDeviceLocked() {
  if (closed_ || vanished_) return;
  ReceiveLocked();
  CheckOutputLocked();
  CheckLineSignalsLocked();
}

void Port::WakePollersLocked() {
  for (const Waker* waker : pollers_) waker->Wake();
}

int Port::PollTimeoutLocked() const {
  int timeout = -1;  // no traffic, no wake-up
  if (txDraining_) {
    int unsent = 0;
    ::ioctl(fd_.Get(), TIOCOUTQ, &unsent);
    const long baud = kept_.BaudRate > 0 ? static_cast<long>(kept_.BaudRate) : 9600;
    const long needed = static_cast<long>(unsent) * kBitsPerByte * 1000 / baud + 1;
    timeout = static_cast<int>(std::clamp<long>(needed, 1, kLongestDrainWaitMs));
  }
  if ((hasCounters_ || hasModemLines_) && (mask_ & kModemEvents))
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
      // A device that keeps reporting input it cannot deliver would turn its server into a
      // busy loop; it is treated as gone.
      DeviceVanishedLocked();
      return;
    }
    if (got == 0) return;
    received_.insert(received_.end(), chunk, chunk + got);
    NoteArrivalLocked(chunk, static_cast<std::size_t>(got));
    // A read the driver could not fill has emptied it: asking again only returns EAGAIN. Input
    // that arrives meanwhile makes the device readable again for the next poll().
    if (static_cast<std::size_t>(got) < room) return;
  }
}

void Port::CheckOutputLocked() {
  if (!txDraining_ || vanished_) return;
  int unsent = 0;
  // A driver without an output queue, or without an output count (ENOTTY), has nothing it could
  // report as still queued.
  if (traits_.queuesOutput && ::ioctl(fd_.Get(), TIOCOUTQ, &unsent) == 0 && unsent > 0) return;
  txDraining_ = false;
  RaiseLocked(EV_TXEMPTY);
}

void Port::CheckLineSignalsLocked() {
  if (vanished_) return;
  DWORD events = 0;
  LineCounters now;
  if (ReadCounters(now)) {
    events |= CommEventsBetween(eventCounters_, now);
    eventCounters_ = now;
  }
  // The counters miss a change the UART did not interrupt for; the levels show it. A change the
  // counters saw as well is the same event, not a second one.
  int lines = 0;
  if ((mask_ & kModemEvents) && ReadModemLines(lines)) {
    events |= ModemEventsBetween(modemLines_, lines);
    modemLines_ = lines;
  }
  RaiseLocked(events);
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

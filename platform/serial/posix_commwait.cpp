// The comm-event wait and the serving of the device inside a wait for its event: SetCommMask,
// WaitCommEvent, GetOverlappedResult, and the end of it all in CloseHandle. The behaviour is
// described in posix_internal.h.
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "serial/posix_internal.h"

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
  const bool failed = (record.Internal & kRecordFailed) == kRecordFailed;
  return Fail(failed ? static_cast<DWORD>(record.Internal & ~kRecordFailed) : ERROR_GEN_FAILURE);
}

}  // namespace

void Port::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
  // The device is given up here, while a serving poll() may still hold the descriptor, so that a
  // new opening finds it free at once. Output the driver holds is dropped, as closing a port
  // drops it on Windows: where the driver can (the 8250) by the flush, and what a driver keeps
  // all the same (cdc_acm) at the descriptor's close (CloseWithoutWaiting). A pseudo-terminal
  // holds none: what it took is the far side's already.
  int unsent = 0;
  if (tty_ && traits_.queuesOutput && TtyRequest(fd_.Get(), TIOCOUTQ, &unsent) == 0 && unsent > 0)
    TtyRequest(fd_.Get(), TCFLSH, TCOFLUSH);
  // The device is given back as it was found: the next program (a terminal, a getty) expects
  // its own settings, not our raw mode and rate.
  termios2 now{};
  if (tty_ && !vanished_ && ReadSettings(fd_.Get(), now) == 0 && !SameSettings(now, found_))
    WriteSettings(fd_.Get(), found_);
  // Exclusive mode is a property of the tty, not of our descriptor: it would stay while another
  // program still has the device open.
  if (tty_ && exclusive_ && !traits_.exclusiveModeOutlivesOpeners) TtyRequest(fd_.Get(), TIOCNXCL);
  ::flock(fd_.Get(), LOCK_UN);  // the lock is the open file's, not ours
}

BOOL Port::SetMask(DWORD mask) {
  if (mask & ~kAcceptedEvents) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  mask_ = mask;
  history_ = 0;  // events of the old mask are not carried over
  // Levels are compared from here on: a change while the lines were not watched is no event.
  if (int lines = 0; ReadModemLinesLocked(lines)) modemLines_ = lines;
  if (pending_) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
  return TRUE;
}

BOOL Port::WaitEvent(DWORD* eventMask, OVERLAPPED* record) {
  // Only the overlapped form, the one the component uses (see serial.h).
  if (eventMask == nullptr || record == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  if (closed_) return Fail(ERROR_INVALID_HANDLE);
  // The running wait owns its record and event; a second one must not touch them.
  if (pending_) return Fail(ERROR_INVALID_PARAMETER);
  // A record without an event gets one of its own: GetOverlappedResult waits for it.
  std::shared_ptr<Event> event = record->hEvent != nullptr ? handles::FindAs<Event>(record->hEvent)
                                                           : std::make_shared<Event>(false);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  // As with an overlapped request on Windows, the event goes to non-signalled when the request
  // begins, so it is signalled only by this request's end.
  event->BeginRequest(weak_from_this());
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
    event->Set();
    return TRUE;
  }
  *eventMask = 0;
  record->InternalHigh = 0;
  record->Internal = kRecordPending;
  pending_ = PendingWait{record, eventMask, std::move(event)};
  return Fail(ERROR_IO_PENDING);
}

BOOL Port::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_lock lock(mutex_);
  if (overlapped->Internal == kRecordPending) {
    // Only this port's own wait can end; waiting for a record it does not run would never end.
    if (!pending_ || pending_->record != overlapped)
      return Fail(wait == FALSE ? ERROR_IO_INCOMPLETE : ERROR_INVALID_PARAMETER);
    if (wait != FALSE) {
      const std::vector<std::shared_ptr<Event>> event{pending_->event};
      lock.unlock();
      WaitForEvents(event, INFINITE);  // serves the device until the wait ends
      lock.lock();
    } else {
      LookAtDeviceLocked();  // a caller that only ever asks still sees the wait end
    }
    // Still running after its event was signalled: somebody else set the event.
    if (overlapped->Internal == kRecordPending) return Fail(ERROR_IO_INCOMPLETE);
  }
  return RecordResult(*overlapped, transferred);
}

void Port::RaiseLocked(DWORD occurred) {
  const DWORD events = occurred & mask_;
  if (events != 0 && pending_)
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
  wait.event->Set();
}

void Port::NoteArrivalLocked(const unsigned char* bytes, std::size_t count) {
  DWORD events = EV_RXCHAR;
  if ((mask_ & EV_RXFLAG) && std::memchr(bytes, static_cast<unsigned char>(kept_.EvtChar), count))
    events |= EV_RXFLAG;
  RaiseLocked(events);
}

bool Port::BeginServing(const Event& event, pollfd* watched, int& timeout) {
  std::lock_guard lock(mutex_);
  // A hung-up device would report its hang-up for ever: once noted, it is not polled again.
  if (!pending_ || pending_->event.get() != &event || closed_ || vanished_) return false;
  // Input is taken only while the queue has room; hang-up and errors are always reported.
  const bool room = received_.size() < ReceiveCapacityLocked();
  watched[0] = {fd_.Get(), static_cast<short>(room ? POLLIN : 0), 0};
  // Only what the server would otherwise sleep through needs a wake-up: room in a full queue,
  // and a write to time on a driver that queues output.
  if (!wake_ && (!room || (tty_ && traits_.queuesOutput))) wake_ = MakeEventFd();
  watched[1] = {wake_ ? wake_.Get() : -1, POLLIN, 0};  // poll() passes over -1
  timeout = PollTimeoutLocked();
  return true;
}

void Port::EndServing(const pollfd* watched, int pollError) {
  std::lock_guard lock(mutex_);
  if (watched[1].revents & POLLIN) Drain(watched[1].fd);
  if (closed_ || vanished_) return;
  if (pollError != 0) {
    // Out of kernel memory: tell the waiting caller rather than try again at once.
    if (pending_) CompleteWaitLocked(0, ErrorFromErrno(pollError));
  } else if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    DeviceVanishedLocked();
  } else {
    LookAtDeviceLocked();
  }
}

void Port::LookAtDeviceLocked() {
  if (closed_ || vanished_) return;
  ReceiveLocked();
  CheckOutputLocked();
  CheckLineSignalsLocked();
}

void Port::WakeServerLocked() {
  if (pending_ && wake_) Post(wake_.Get());
}

int Port::PollTimeoutLocked() const {
  int timeout = -1;  // no traffic, no wake-up
  if (txDraining_) {
    int unsent = 0;
    TtyRequest(fd_.Get(), TIOCOUTQ, &unsent);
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
    // A device that keeps reporting input it cannot deliver would turn its server into a busy
    // loop; it is treated as gone.
    if (got < 0) DeviceVanishedLocked();
    if (got <= 0) return;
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
  if (traits_.queuesOutput && TtyRequest(fd_.Get(), TIOCOUTQ, &unsent) == 0 && unsent > 0) return;
  txDraining_ = false;
  RaiseLocked(EV_TXEMPTY);
}

void Port::CheckLineSignalsLocked() {
  if (vanished_) return;
  DWORD events = 0;
  if (LineCounters now; ReadCountersLocked(now)) {
    events |= CommEventsBetween(eventCounters_, now);
    eventCounters_ = now;
  }
  // The counters miss a change the UART did not interrupt for; the levels show it. A change the
  // counters saw as well is the same event, not a second one.
  if (int lines = 0; (mask_ & kModemEvents) && ReadModemLinesLocked(lines)) {
    events |= ModemEventsBetween(modemLines_, lines);
    modemLines_ = lines;
  }
  RaiseLocked(events);
}

}  // namespace winapi::posix

namespace winapi {

using posix::Port;

BOOL SetCommMask(HANDLE file, DWORD mask) { return posix::WithPort(file, &Port::SetMask, mask); }
BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  return posix::WithPort(file, &Port::WaitEvent, eventMask, overlapped);
}
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  return posix::WithPort(file, &Port::OverlappedResult, overlapped, transferred, wait);
}

}  // namespace winapi

// Private to the POSIX backend: the last error, the handle table, events, the wait, and the port
// (an open device behind a HANDLE). What every backend must do is in serial.h; how this one does
// it:
//  - Transfers never block and never pend. ReadFile answers with what is waiting (0 bytes when
//    nothing is), WriteFile with what the kernel took at once (0 when its queue is full); a
//    record passed along is left completed and its event signalled, so no caller's buffer is
//    touched after the call. SetCommTimeouts is accepted and changes nothing: nothing waits.
//  - An event's eventfd is readable exactly while it is signalled, so a wait is a poll() on the
//    events' own descriptors, and SetEvent wakes every waiter without knowing them.
//  - No thread is kept per port. A thread that waits for the event of a pending comm-event wait
//    (the monitor, or GetOverlappedResult) serves the device meanwhile, asleep in poll() on it,
//    on the event and on the port's own wake-up, so an idle port costs no processor time.
//  - Received bytes move into the port's own receive queue, as a driver's, so each arrival is
//    seen once: EV_RXCHAR comes once per arrival even while earlier bytes are unread.
//  - A pseudo-terminal has no modem lines and no line counters: EV_CTS, EV_DSR, EV_RLSD,
//    EV_RING, EV_BREAK and EV_ERR come only from a UART's driver.
// Locks: a port's mutex may be held while an event's or the handle table's is taken; nothing else
// nests. No poll() runs with a lock held, and no object is destroyed under one.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "posix/unique_fd.h"
#include "serial/posix_termios.h"
#include "serial/serial.h"

namespace winapi::posix {

using corvane::UniqueFd;

void SetLastError(DWORD code);

// The one translation of errno values into last-error values. EISDIR becomes
// ERROR_ACCESS_DENIED, as Windows answers when a directory is opened as a file.
DWORD ErrorFromErrno(int error);

// Records the reason and answers the failure, for the many "return Fail(...)" paths.
template <typename Answer = BOOL>
Answer Fail(DWORD code, Answer failure = FALSE) {
  SetLastError(code);
  return failure;
}

// Runs a system call again when a signal interrupted it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Runs the body of a service: running out of memory or descriptors becomes a last-error value
// and the service's failure answer, never an exception across the C-shaped interface.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error& error) {
    const auto& category = error.code().category();
    const bool errnoValue =
        category == std::generic_category() || category == std::system_category();
    SetLastError(errnoValue ? ErrorFromErrno(error.code().value()) : ERROR_GEN_FAILURE);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return onFailure;
}

// Everything a HANDLE can stand for: a port or an event.
class Object {
 public:
  virtual ~Object() = default;
  // Called once, when the handle is closed; a call running meanwhile keeps the object alive.
  virtual void Close() {}
};

// The process-wide table, which owns every object; a service holds a reference only while it
// runs, so a CloseHandle on another thread never frees an object under a running call.
namespace handles {
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Find(HANDLE handle);
std::shared_ptr<Object> Remove(HANDLE handle);  // the caller destroys it, outside the table

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Find(handle));
}
}  // namespace handles

// An eventfd, the wake-up of a poll(): Post makes it readable, Drain makes it unreadable again.
UniqueFd MakeEventFd();  // throws std::system_error when no descriptor is left
void Post(int eventFd);
void Drain(int eventFd);

class Port;

// A manual-reset event (the only kind the component uses, see serial.h).
class Event final : public Object {
 public:
  explicit Event(bool initialState) : signalled_(initialState) {}
  void Set();
  bool Signalled() const;
  // The descriptor a waiter polls, readable exactly while the event is signalled; made when a
  // waiter first needs it, so an event nobody sleeps on costs no descriptor.
  int Fd();
  // A comm-event wait begins with this as its record's event: reset, and served by port until
  // the wait ends. Only a request resets its event; callers cannot.
  void BeginRequest(std::weak_ptr<Port> port);
  // The port of the last comm-event wait begun with this event, if it still exists.
  std::shared_ptr<Port> Requester() const;

 private:
  mutable std::mutex mutex_;
  bool signalled_;            // guarded by mutex_
  UniqueFd fd_;               // guarded by mutex_; once made, always shows signalled_
  std::weak_ptr<Port> port_;  // guarded by mutex_
};

// WaitForMultipleObjects on one or two events: the index of the lowest signalled one, or
// WAIT_TIMEOUT. An event that ends a pending comm-event wait has its port served meanwhile; the
// monitor waits on the thread that began that wait.
DWORD WaitForEvents(const std::vector<std::shared_ptr<Event>>& events, DWORD milliseconds);

// How a record shows its request's state in Internal: 0 when it completed successfully,
// kRecordPending while it runs, and a failure with its last-error value in the low bits.
inline constexpr std::uintptr_t kRecordFailed = 0xC0000000u;

inline void CompleteRecord(OVERLAPPED* record, DWORD error, DWORD transferred) {
  record->InternalHigh = transferred;
  record->Internal = error == ERROR_SUCCESS ? 0 : (kRecordFailed | error);
}

class Port final : public Object, public std::enable_shared_from_this<Port> {
 public:
  // Opens a device, file or FIFO as CreateFileA does; nullptr with the last error set on
  // failure. systemRoot is where the system's consoles are looked up.
  static std::shared_ptr<Port> Open(const std::string& path, DWORD desiredAccess, bool exclusive,
                                    const std::filesystem::path& systemRoot);
  explicit Port(UniqueFd fd) : fd_(std::move(fd)) {}  // for Open only
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  // The descriptor is closed with the last reference: a wait that serves the port holds one,
  // so the number is not reused under its poll().
  ~Port() override;

  // Ends a pending comm-event wait (which releases whoever serves it) and gives the device up.
  void Close() override;

  DWORD FileType() const;
  BOOL Setup(DWORD inQueue);
  BOOL GetState(DCB* block);
  BOOL SetState(DCB* block);
  BOOL ClearErrors(DWORD* errors, COMSTAT* status);
  BOOL Purge(DWORD flags);
  BOOL Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
  BOOL Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
  BOOL SetMask(DWORD mask);
  BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* record);
  BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

  // Serving inside a wait for event: fills in watched[0] (the device) and watched[1] (the
  // wake-up) and the poll's time-out (-1: none); false when event ends no pending wait of this
  // port. EndServing handles what that poll() reported (pollError: its errno).
  bool BeginServing(const Event& event, pollfd* watched, int& timeout);
  void EndServing(const pollfd* watched, int pollError);

 private:
  struct PendingWait {
    OVERLAPPED* record = nullptr;
    DWORD* eventMask = nullptr;
    std::shared_ptr<Event> event;
  };

  // The traits, exclusive mode, modem lines, counters and block of a tty just opened.
  void TakeTty(unsigned major, const termios2& settings);
  // Everything below runs with mutex_ held.
  void RaiseLocked(DWORD occurred);
  void CompleteWaitLocked(DWORD events, DWORD error);
  void NoteArrivalLocked(const unsigned char* bytes, std::size_t count);
  long ReadDeviceLocked(unsigned char* into, std::size_t size, DWORD& error);
  DWORD DeviceErrorLocked(int error);
  void DeviceVanishedLocked();
  std::size_t ReceiveCapacityLocked() const;
  void ApplyModemLinesLocked(const DCB& block);
  bool ReadCountersLocked(LineCounters& counters) const;
  bool ReadModemLinesLocked(int& lines) const;
  void LookAtDeviceLocked();
  void WakeServerLocked();  // what a serving poll() waits for, or how long, has changed
  int PollTimeoutLocked() const;
  void ReceiveLocked();
  void CheckOutputLocked();
  void CheckLineSignalsLocked();

  // What Open found out about the device; fixed once the port is shared.
  mode_t mode_ = 0;  // file type and permissions at open
  bool tty_ = false;
  bool exclusive_ = false;
  DriverTraits traits_;
  bool hasModemLines_ = false;  // TIOCMGET and friends work (not on a pseudo-terminal)
  bool hasCounters_ = false;    // TIOCGICOUNT works (UART drivers)

  mutable std::mutex mutex_;
  UniqueFd fd_;    // closed with the last reference, see ~Port
  UniqueFd wake_;  // readable when what a serving poll() waits for changed; made when first needed
  DCB kept_ = DefaultDeviceBlock();  // the block last set, with the members termios lacks
  termios2 found_{};                 // the line settings before the raw mode, given back at Close
  DWORD inQueueSize_ = 0;
  std::deque<unsigned char> received_;  // taken from the device, not yet read
  DWORD mask_ = 0;
  DWORD history_ = 0;  // events that happened while no wait was pending
  std::optional<PendingWait> pending_;
  bool txDraining_ = false;  // written, and the kernel's output queue was not yet empty
  bool vanished_ = false;
  bool closed_ = false;
  LineCounters eventCounters_;  // baseline of the comm events
  LineCounters errorCounters_;  // baseline of ClearCommError's error bits
  int modemLines_ = 0;          // the modem lines as last sampled (TIOCMGET)
};

// Runs a service of the port behind a handle; any other handle is ERROR_INVALID_HANDLE.
template <typename... Params, typename... Args>
BOOL WithPort(HANDLE file, BOOL (Port::*service)(Params...), Args... args) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto port = handles::FindAs<Port>(file);
    return port ? ((*port).*service)(args...) : Fail(ERROR_INVALID_HANDLE);
  });
}

}  // namespace winapi::posix

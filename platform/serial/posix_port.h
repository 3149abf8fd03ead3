// Private to the POSIX backend: an open device behind a HANDLE.
//
// How the services behave here. What every backend must do, and the component relies on, is in
// serial.h; this is how this backend does it, and what it adds:
//
// Transfers never block and never stay pending. ReadFile answers TRUE with what is waiting
// (up to the count asked for), TRUE with 0 when nothing is; WriteFile answers TRUE with what the
// kernel took at once: all of it, part of it, or 0 when the output queue is full. Nothing is
// left to complete later, so no buffer of the caller is touched after the call has returned;
// an OVERLAPPED record passed along is left completed (GetOverlappedResult answers at once with
// the same count) and its event, if any, is signalled. A vanished device answers FALSE with
// ERROR_GEN_FAILURE (the value of EIO). SetCommTimeouts is accepted and changes nothing, since
// nothing ever waits.
//
// The comm-event wait (its promises in serial.h). Events that happened while no wait was pending
// are kept (as the mask set last allows) and complete the next wait at once (TRUE, event
// signalled). The record's event is reset also when the wait then fails at once, so a caller
// that waits on the event never sees a stale signal. A device that vanishes ends a pending wait
// with ERROR_GEN_FAILURE once; later waits on it fail at once with that error. A second wait
// while one is pending fails at once with ERROR_INVALID_PARAMETER (the pending one is left
// alone).
//
// No thread is kept per port: whoever waits for a pending comm-event wait to end serves the
// device meanwhile, i.e. a thread in WaitForMultipleObjects on the wait's event (the monitor),
// in GetOverlappedResult with wait TRUE, or in WaitCommEvent without a record. It sleeps in
// poll() on the device and on a wake-up eventfd of its own, with no time-out unless output is
// draining on a real UART or modem lines are asked for on a driver that has them, so an idle
// port costs no CPU; SetEvent, SetCommMask, CloseHandle and anything that changes what to poll
// for wake it. WaitCommEvent and GetOverlappedResult with wait FALSE look at the device once
// themselves, so what happened while nobody served it counts as well. Received bytes are moved
// into the port's own receive queue (as a driver would), so every arrival is seen once and input
// that waits unread never keeps poll() ready: EV_RXCHAR comes once per arrival, also when
// earlier bytes are still unread, and EV_RXFLAG when an arrival holds the block's EvtChar. Bytes
// that arrive while nobody serves the port stay in the kernel's queue, where ClearCommError
// counts them and ReadFile takes them (raising EV_RXCHAR then). When the queue holds its capacity
// (the SetupComm receive size, within 4 KiB..1 MiB) no more input is taken from the device until
// a read or a purge makes room. EV_TXEMPTY comes when the kernel's output queue is empty after a
// WriteFile (at once on a pseudo-terminal, whose queue always reads empty). EV_CTS, EV_DSR,
// EV_RLSD, EV_RING, EV_BREAK and EV_ERR come from the UART counters (TIOCGICOUNT), which a
// pseudo-terminal does not have: there they never occur. EV_CTS, EV_DSR, EV_RLSD and EV_RING also
// come from the levels of the modem lines, sampled while the mask asks for them: a UART that
// raises no modem-status interrupt (a 16550 in loopback) moves no counter.
#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/posix_internal.h"
#include "serial/posix_termios.h"

namespace winapi::posix {

class Port final : public Object, public Pollable, public std::enable_shared_from_this<Port> {
 public:
  // Opens a device, file or FIFO as CreateFileA does (see posix_device.cpp); nullptr with the
  // last error set on failure. systemRoot is where the system's consoles are looked up.
  static std::shared_ptr<Port> Open(const std::string& path, DWORD desiredAccess, bool exclusive,
                                    const std::filesystem::path& systemRoot);

  // Only Open makes ports: the key type is private; the constructor is public for make_shared.
 private:
  struct Key {
    explicit Key() = default;
  };
  // What Open found out about the device.
  struct Device {
    UniqueFd fd;
    mode_t mode = 0;  // file type and permissions at open
    bool tty = false;
    bool exclusive = false;
    DriverTraits traits;
    bool hasModemLines = false;  // TIOCMGET and friends work (not on a pseudo-terminal)
    bool hasCounters = false;    // TIOCGICOUNT works (UART drivers)
    LineCounters counters;       // their reading at open
    int modemLines = 0;          // TIOCMGET at open
    DCB block{};                 // the block the device stood for at open
  };

 public:
  Port(Key, Device device);
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() override;

  // Ends a pending comm-event wait and wakes whoever serves the port. The descriptor itself (and
  // with it the exclusive claim) goes with the last reference, so a call still running on
  // another thread never sees its descriptor number reused.
  void Close() override;

  DWORD FileType() const;
  BOOL Setup(DWORD inQueue);
  BOOL GetState(DCB& block);
  BOOL SetState(const DCB& block);
  BOOL ClearErrors(DWORD* errors, COMSTAT* status);
  BOOL Purge(DWORD flags);
  BOOL Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
  BOOL Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
  BOOL SetMask(DWORD mask);
  BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped);
  BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

  int BeginPoll(pollfd& watched, const Waker& waker) override;
  void EndPoll(const pollfd& watched, const Waker& waker, int pollError) override;

 private:
  struct PendingWait {
    OVERLAPPED* record = nullptr;
    DWORD* eventMask = nullptr;
    std::shared_ptr<Event> event;
  };

  // Everything below runs with mutex_ held.
  BOOL StartWaitLocked(DWORD* eventMask, OVERLAPPED* record);
  void RaiseLocked(DWORD occurred);
  void CompleteWaitLocked(DWORD events, DWORD error);
  void NoteArrivalLocked(const unsigned char* bytes, std::size_t count);
  long ReadDeviceLocked(unsigned char* into, std::size_t size, DWORD& error);
  DWORD DeviceErrorLocked(int error);
  void DeviceVanishedLocked();
  std::size_t ReceiveCapacityLocked() const;
  void ApplyModemLinesLocked(const DCB& block);
  bool ReadCounters(LineCounters& counters) const;
  bool ReadModemLines(int& lines) const;
  void AwaitRecordLocked(std::unique_lock<std::mutex>& lock, const OVERLAPPED* record,
                         const Waker& waker);
  int BeginPollLocked(pollfd& watched, const Waker& waker);
  void EndPollLocked(const pollfd& watched, const Waker& waker, int pollError);
  void LookAtDeviceLocked();
  void WakePollersLocked();
  int PollTimeoutLocked() const;
  void ReceiveLocked();
  void CheckOutputLocked();
  void CheckLineSignalsLocked();

  UniqueFd fd_;        // closed by Close or its last poller, under mutex_; unused once closed_
  const mode_t mode_;  // file type and permissions at open
  const bool tty_;
  const bool exclusive_;
  const DriverTraits traits_;
  const bool hasModemLines_;
  const bool hasCounters_;

  mutable std::mutex mutex_;

  DCB kept_;  // the block last set (members without a termios counterpart live only here)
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
  int modemLines_;              // the modem lines as last sampled (TIOCMGET)

  std::optional<termios2> lastRead_;   // what GetState read, for the SetState that follows it
  std::vector<const Waker*> pollers_;  // threads in poll() on this port
};

// Runs a service on the port behind a handle; any other handle is refused with
// ERROR_INVALID_HANDLE. The threads it wakes are woken as it returns.
template <typename Body>
BOOL WithPort(HANDLE file, Body&& body) {
  WakeAfterLocks wakeAfterLocks;
  return Guarded(FALSE, [&]() -> BOOL {
    auto port = handles::FindAs<Port>(file);
    if (!port) return Fail(ERROR_INVALID_HANDLE);
    return body(*port);
  });
}

}  // namespace winapi::posix

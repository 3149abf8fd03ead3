// Private to the POSIX backend: an open device behind a HANDLE. What every backend must do is in
// serial.h; how this one does it:
//  - Transfers never block and never pend. ReadFile answers with what is waiting (0 bytes when
//    nothing is), WriteFile with what the kernel took at once (0 when its queue is full); a
//    record passed along is left completed and its event signalled, so no caller's buffer is
//    touched after the call. SetCommTimeouts is accepted and changes nothing: nothing waits.
//  - No thread is kept per port. A thread that waits for the event of a pending comm-event wait
//    (the monitor, or GetOverlappedResult) serves the device meanwhile, asleep in poll() on it,
//    on the event and on the port's own wake-up, so an idle port costs no processor time.
//  - Received bytes move into the port's own receive queue, as a driver's, so each arrival is
//    seen once: EV_RXCHAR comes once per arrival even while earlier bytes are unread.
//  - A pseudo-terminal has no modem lines and no line counters: EV_CTS, EV_DSR, EV_RLSD,
//    EV_RING, EV_BREAK and EV_ERR come only from a UART's driver.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "serial/posix_internal.h"
#include "serial/posix_termios.h"

namespace winapi::posix {

class Port final : public Object, public std::enable_shared_from_this<Port> {
 public:
  // Opens a device, file or FIFO as CreateFileA does (see posix_device.cpp); nullptr with the
  // last error set on failure. systemRoot is where the system's consoles are looked up.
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
  BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped);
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
  BOOL StartWaitLocked(DWORD* eventMask, OVERLAPPED* record);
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
  DCB kept_;       // the block last set (members without a termios counterpart live only here)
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

// Runs a service of the port behind a handle; any other handle is refused with
// ERROR_INVALID_HANDLE.
template <typename... Params, typename... Args>
BOOL WithPort(HANDLE file, BOOL (Port::*service)(Params...), Args... args) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto port = handles::FindAs<Port>(file);
    return port ? ((*port).*service)(args...) : Fail(ERROR_INVALID_HANDLE);
  });
}

}  // namespace winapi::posix

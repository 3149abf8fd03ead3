// Opening a device and its data path: CreateFileA, GetFileType, the line settings, the queues,
// ReadFile and WriteFile. The comm-event wait is in posix_commwait.cpp.
//
// Only the kernel's own tty interface is used (ioctl TCGETS2, TCSETS2, TCFLSH, ...), never
// glibc's <termios.h>; see posix_termios.h for why.
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "serial/ports.h"
#include "serial/posix_internal.h"

namespace winapi::posix {

namespace {

// The receive queue's capacity, from the SetupComm size within these bounds.
constexpr std::size_t kSmallestReceiveQueue = 4096;
constexpr std::size_t kLargestReceiveQueue = 1 << 20;

constexpr DWORD kAllPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

int AccessMode(DWORD desiredAccess) {
  const bool read = (desiredAccess & GENERIC_READ) != 0;
  const bool write = (desiredAccess & GENERIC_WRITE) != 0;
  return read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
}

// ERROR_SUCCESS, or why the character device numbered `device` is not opened as a port at all:
// a console is busy with its own user (ERROR_ACCESS_DENIED, as a port held by another program),
// and opening /dev/ptmx would make a new pseudo-terminal rather than reach a line.
DWORD RefusalForDevice(dev_t device, const std::filesystem::path& systemRoot) {
  if (serial::MakesANewTerminal(device)) return ERROR_NOT_SUPPORTED;
  return serial::IsConsole(device, systemRoot) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// The steps of an opening answer ERROR_SUCCESS or why the opening fails.

// Opens path, but only when it is a port. Devices that are no port are refused before they are
// opened: even an open that changes no setting raises a UART's modem lines, and opening /dev/ptmx
// makes a pseudo-terminal. The path may have led elsewhere by the time it was opened, so what was
// opened decides again, and the terminal this process runs in is refused as a console is.
DWORD OpenOnlyAPort(const std::string& path, DWORD desiredAccess,
                    const std::filesystem::path& systemRoot, UniqueFd& fd, struct stat& opened) {
  struct stat target {};
  const bool checked = ::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode);
  if (checked) {
    if (const DWORD refusal = RefusalForDevice(target.st_rdev, systemRoot)) return refusal;
  }
  // Non-blocking, so that neither a FIFO without a writer nor a modem without carrier can hold
  // the open; no controlling terminal, so that a session leader does not get the port's signals;
  // never created: only what exists opens.
  fd.Reset(RetryOnInterrupt([&] {
    return ::open(path.c_str(), AccessMode(desiredAccess) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd || ::fstat(fd.Get(), &opened) != 0) return ErrorFromErrno(errno);
  // Only reachable with read-only access; O_RDWR gives EISDIR.
  if (S_ISDIR(opened.st_mode)) return ErrorFromErrno(EISDIR);
  if (!S_ISCHR(opened.st_mode)) return ERROR_SUCCESS;
  if (!checked || opened.st_rdev != target.st_rdev) {
    if (const DWORD refusal = RefusalForDevice(opened.st_rdev, systemRoot)) return refusal;
  }
  // Our controlling terminal (only then does a tty tell our session): opening it changed nothing.
  pid_t session = 0;
  const bool controlling = TtyRequest(fd.Get(), TIOCGSID, &session) == 0 && session == ::getsid(0);
  return controlling ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Exclusive means exclusive for everybody. TIOCEXCL alone does not stop root, and refuses only
// opens that come after it; the advisory lock refuses every opener of ours, root and other
// processes included, and is taken before any setting of the device is touched, so a refused
// open changes nothing for the holder. The lock goes with the descriptor, so it ends with its
// process however that process ends. Another program's exclusive mode (TIOCEXCL without our
// lock) refuses us too, also as root, who would otherwise pass it. A lock that could not be
// taken for any reason (ENOLCK) refuses the port as one that is held: it may be.
DWORD ClaimExclusively(int fd, bool exclusive, bool tty) {
  const int lock = exclusive ? LOCK_EX : LOCK_SH;
  if (RetryOnInterrupt([&] { return ::flock(fd, lock | LOCK_NB); }) != 0)
    return ErrorFromErrno(errno);
  int held = 0;
  if (tty && TtyRequest(fd, TIOCGEXCL, &held) == 0 && held != 0) return ErrorFromErrno(EBUSY);
  return ERROR_SUCCESS;
}

// A port here is always in raw mode, and starts with an empty receive queue: nothing that arrived
// before this open is delivered. A port left in raw mode by its last opener is not written again.
// settings: the device's settings before, and its settings after.
DWORD EnterRawMode(int fd, termios2& settings) {
  const termios2 raw = RawMode(settings);
  const bool change = !SameSettings(raw, settings);
  if ((change && WriteSettings(fd, raw) != 0) || TtyRequest(fd, TCFLSH, TCIFLUSH) != 0 ||
      (change && ReadSettings(fd, settings) != 0))
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// A transfer's record is left completed and its event signalled: nothing here pends.
void CompleteTransfer(DWORD done, DWORD* count, OVERLAPPED* record) {
  if (count != nullptr) *count = done;
  if (record == nullptr) return;
  CompleteRecord(record, ERROR_SUCCESS, done);
  if (auto event = handles::FindAs<Event>(record->hEvent)) event->Set();
}

// The signal that cuts a close() short; SIGRTMIN + 5 is used for nothing else here. Its handler
// does nothing: what matters is that it is caught, and without SA_RESTART, so the kernel's wait
// in close() ends.
int CloseSignal() {
  static const int signal = [] {
    const int number = SIGRTMIN + 5;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    return number;
  }();
  return signal;
}

// How often the closing thread is signalled while its close() runs: a signal that came just
// before the kernel began to wait is followed by another one.
constexpr long kSignalIntervalNs = 10'000'000;

// Closes a device's descriptor without waiting for output the device has not taken, which the
// kernel's close() would wait the port's closing wait (30 s by default) for.
void CloseWithoutWaiting(int fd) {
  int unsent = 0;
  if (TtyRequest(fd, TIOCOUTQ, &unsent) != 0 || unsent <= 0) {
    ::close(fd);
    return;
  }
  // Output the driver kept although it was flushed (cdc_acm keeps what it has handed to the
  // device), and only CAP_SYS_ADMIN may shorten the closing wait. A caught signal ends that wait
  // and the close drops the output. The signal goes to this thread only, from its own timer.
  const int signal = CloseSignal();
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event._sigev_un._tid = ::gettid();  // the C library names no field for the thread
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    ::close(fd);
    return;
  }
  sigset_t only;
  sigset_t before;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
  const itimerspec every{{0, kSignalIntervalNs}, {0, kSignalIntervalNs}};
  ::timer_settime(timer, 0, &every, nullptr);
  ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
  ::timer_delete(timer);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

std::shared_ptr<Port> Port::Open(const std::string& path, DWORD desiredAccess, bool exclusive,
                                 const std::filesystem::path& systemRoot) {
  UniqueFd fd;
  struct stat opened {};
  termios2 settings{};
  bool tty = false;
  DWORD error = OpenOnlyAPort(path, desiredAccess, systemRoot, fd, opened);
  if (error == ERROR_SUCCESS) {
    // Only a tty has line settings; other devices answer the request in their own ways.
    tty = S_ISCHR(opened.st_mode) && ReadSettings(fd.Get(), settings) == 0;
    error = ClaimExclusively(fd.Get(), exclusive, tty);
  }
  const termios2 found = settings;
  if (error == ERROR_SUCCESS && tty) {
    error = EnterRawMode(fd.Get(), settings);
    // A raw mode entered only in part is undone: the device stays as it was found.
    if (error != ERROR_SUCCESS) WriteSettings(fd.Get(), found);
  }
  if (error != ERROR_SUCCESS) return Fail(error, std::shared_ptr<Port>());
  auto port = std::make_shared<Port>(std::move(fd));
  port->found_ = found;
  port->mode_ = opened.st_mode;
  port->tty_ = tty;
  port->exclusive_ = exclusive;
  if (tty) port->TakeTty(major(opened.st_rdev), settings);
  return port;
}

void Port::TakeTty(unsigned major, const termios2& settings) {
  traits_ = TraitsForDeviceMajor(major);
  // The tty's exclusive mode comes once the opening can no longer fail: a failed opening would
  // leave it behind. Where it would outlive a process that was killed before it could clear it,
  // the lock alone keeps the port ours.
  if (exclusive_ && !traits_.exclusiveModeOutlivesOpeners) TtyRequest(fd_.Get(), TIOCEXCL);
  // A pseudo-terminal has neither modem lines nor counters: it is not asked.
  const bool lineSignals = HasLineSignals(major);
  hasModemLines_ = lineSignals && TtyRequest(fd_.Get(), TIOCMGET, &modemLines_) == 0;
  if (!hasModemLines_) modemLines_ = 0;
  serial_icounter_struct counts{};
  hasCounters_ = lineSignals && TtyRequest(fd_.Get(), TIOCGICOUNT, &counts) == 0;
  eventCounters_ = errorCounters_ = CountersOf(counts);
  kept_ = BlockAtOpen(settings, hasModemLines_ ? &modemLines_ : nullptr);
}

Port::~Port() {
  Close();
  // A driver's closing wait would hold close() for output the device has not taken.
  if (tty_ && traits_.queuesOutput) CloseWithoutWaiting(fd_.Release());
}

DWORD Port::FileType() const {
  // The type of what a descriptor refers to never changes: it is the one seen at open.
  SetLastError(ERROR_SUCCESS);
  if (S_ISCHR(mode_)) return FILE_TYPE_CHAR;
  if (S_ISREG(mode_)) return FILE_TYPE_DISK;
  if (S_ISFIFO(mode_) || S_ISSOCK(mode_)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL Port::GetState(DCB* block) {
  if (block == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Other devices answer the tty requests in their own ways (/dev/urandom with EINVAL): none of
  // them has line settings.
  if (!tty_) return Fail(ERROR_NOT_SUPPORTED);
  std::lock_guard lock(mutex_);
  termios2 settings{};
  if (ReadSettings(fd_.Get(), settings) != 0) return Fail(DeviceErrorLocked(errno));
  *block = BlockFromTermios(settings, kept_, traits_);
  return TRUE;
}

BOOL Port::SetState(DCB* block) {
  if (block == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!tty_) return Fail(ERROR_NOT_SUPPORTED);
  if (const DWORD invalid = ValidateLineBlock(*block)) return Fail(invalid);
  std::lock_guard lock(mutex_);
  const int fd = fd_.Get();
  termios2 current{};
  if (ReadSettings(fd, current) != 0) return Fail(DeviceErrorLocked(errno));
  const termios2 wanted = TermiosFromBlock(*block, current);
  // Settings already in place are not written again, so there is nothing to read back then.
  if (!SameSettings(wanted, current)) {
    // Drivers quietly adjust what they cannot do, so the settings are read back: what the driver
    // is able to keep must be there, or the device goes back and the block is refused.
    termios2 got{};
    if (WriteSettings(fd, wanted) != 0 || ReadSettings(fd, got) != 0)
      return Fail(DeviceErrorLocked(errno));
    if (!SettingsKept(wanted, got, traits_)) {
      WriteSettings(fd, current);
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  ApplyModemLinesLocked(*block);
  kept_ = *block;
  return TRUE;
}

void Port::ApplyModemLinesLocked(const DCB& block) {
  if (!hasModemLines_) return;
  const auto setLine = [&](int line, bool on) {
    TtyRequest(fd_.Get(), on ? TIOCMBIS : TIOCMBIC, &line);
  };
  // Linux has no DTR handshake: with DTR_CONTROL_HANDSHAKE the line is simply kept on.
  setLine(TIOCM_DTR, dcb::DtrControl(block.Flags) != DTR_CONTROL_DISABLE);
  // RTS_CONTROL_HANDSHAKE is CRTSCTS, which drives RTS itself. Linux toggles RTS around each
  // transmission only in RS-485 mode, which is the adapter's own configuration; with
  // RTS_CONTROL_TOGGLE the line is left as it is.
  const DWORD rts = dcb::RtsControl(block.Flags);
  if (rts != RTS_CONTROL_TOGGLE) setLine(TIOCM_RTS, rts != RTS_CONTROL_DISABLE);
}

BOOL Port::Setup(DWORD inQueue) {
  std::lock_guard lock(mutex_);
  const bool hadRoom = received_.size() < ReceiveCapacityLocked();
  inQueueSize_ = inQueue;
  // The server takes input only while the queue has room: it is woken when that changes.
  if (hadRoom != (received_.size() < ReceiveCapacityLocked())) WakeServerLocked();
  return TRUE;
}

std::size_t Port::ReceiveCapacityLocked() const {
  return std::clamp<std::size_t>(inQueueSize_, kSmallestReceiveQueue, kLargestReceiveQueue);
}

bool Port::ReadCountersLocked(LineCounters& counters) const {
  serial_icounter_struct counts{};
  if (!hasCounters_ || TtyRequest(fd_.Get(), TIOCGICOUNT, &counts) != 0) return false;
  counters = CountersOf(counts);
  return true;
}

bool Port::ReadModemLinesLocked(int& lines) const {
  return hasModemLines_ && TtyRequest(fd_.Get(), TIOCMGET, &lines) == 0;
}

BOOL Port::ClearErrors(DWORD* errors, COMSTAT* status) {
  std::lock_guard lock(mutex_);
  if (vanished_) return Fail(ERROR_GEN_FAILURE);
  int waiting = 0;
  // On a vanished device this fails (EIO): a count from before would be a lie.
  if (TtyRequest(fd_.Get(), FIONREAD, &waiting) != 0) return Fail(DeviceErrorLocked(errno));
  int unsent = 0;
  if (!tty_ || !traits_.queuesOutput || TtyRequest(fd_.Get(), TIOCOUTQ, &unsent) != 0) unsent = 0;
  DWORD found = 0;
  if (LineCounters now; ReadCountersLocked(now)) {
    found = CommErrorsBetween(errorCounters_, now);
    errorCounters_ = now;
  }
  if (errors != nullptr) *errors = found;
  if (status != nullptr) {
    status->Flags = 0;
    status->cbInQue = static_cast<DWORD>(received_.size() + static_cast<std::size_t>(waiting));
    status->cbOutQue = static_cast<DWORD>(unsent);
  }
  return TRUE;
}

BOOL Port::Purge(DWORD flags) {
  if (flags & ~kAllPurgeFlags) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  // PURGE_RXABORT and PURGE_TXABORT have nothing to do: no read or write is ever pending here.
  if (flags & PURGE_RXCLEAR) {
    if (received_.size() >= ReceiveCapacityLocked()) WakeServerLocked();
    received_.clear();
    if (TtyRequest(fd_.Get(), TCFLSH, TCIFLUSH) != 0) return Fail(DeviceErrorLocked(errno));
  }
  if ((flags & PURGE_TXCLEAR) && TtyRequest(fd_.Get(), TCFLSH, TCOFLUSH) != 0)
    return Fail(DeviceErrorLocked(errno));
  return TRUE;
}

long Port::ReadDeviceLocked(unsigned char* into, std::size_t size, DWORD& error) {
  const ssize_t got = RetryOnInterrupt([&] { return ::read(fd_.Get(), into, size); });
  if (got > 0) return static_cast<long>(got);
  if (got < 0 && errno == EAGAIN) return 0;
  // 0: the end of a file; on a tty in our raw mode only a hang-up, which the next query
  // confirms (a hung-up tty answers every ioctl with EIO).
  int waiting = 0;
  if (got < 0 || (tty_ && TtyRequest(fd_.Get(), FIONREAD, &waiting) != 0)) {
    error = DeviceErrorLocked(errno);
    return -1;
  }
  return 0;
}

DWORD Port::DeviceErrorLocked(int error) {
  if (tty_ && error == EIO) DeviceVanishedLocked();
  return ErrorFromErrno(error);
}

void Port::DeviceVanishedLocked() {
  if (vanished_) return;
  vanished_ = true;
  received_.clear();  // the kernel lost what it still held, and so does the port
  txDraining_ = false;
  if (pending_) CompleteWaitLocked(0, ERROR_GEN_FAILURE);
}

BOOL Port::Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (buffer == nullptr && toRead > 0) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  {
    std::lock_guard lock(mutex_);
    if (vanished_) return Fail(ERROR_GEN_FAILURE);
    auto* into = static_cast<unsigned char*>(buffer);
    const std::size_t fromQueue = std::min<std::size_t>(toRead, received_.size());
    if (fromQueue > 0 && received_.size() >= ReceiveCapacityLocked()) WakeServerLocked();
    std::copy_n(received_.begin(), fromQueue, into);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(fromQueue));
    done = static_cast<DWORD>(fromQueue);
    if (done < toRead) {
      DWORD error = ERROR_SUCCESS;
      const long got = ReadDeviceLocked(into + done, toRead - done, error);
      if (got < 0 && done == 0) return Fail(error);
      if (got > 0) {
        NoteArrivalLocked(into + done, static_cast<std::size_t>(got));
        done += static_cast<DWORD>(got);
      }
    }
  }
  CompleteTransfer(done, read, overlapped);
  return TRUE;
}

BOOL Port::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  if (buffer == nullptr && toWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  {
    std::lock_guard lock(mutex_);
    if (vanished_) return Fail(ERROR_GEN_FAILURE);
    if (toWrite > 0) {
      const ssize_t put = RetryOnInterrupt([&] { return ::write(fd_.Get(), buffer, toWrite); });
      if (put < 0 && errno != EAGAIN) return Fail(DeviceErrorLocked(errno));
      // EAGAIN: the output queue is full. Nothing was taken and nothing will be later, so this
      // is a completed write of 0 bytes, not a pending one.
      done = put > 0 ? static_cast<DWORD>(put) : 0;
    }
    if (done > 0) {
      txDraining_ = true;
      CheckOutputLocked();
      if (txDraining_) WakeServerLocked();  // a UART still sending: the server times it
    }
  }
  CompleteTransfer(done, written, overlapped);
  return TRUE;
}

}  // namespace winapi::posix

namespace winapi {

using posix::Port;
using posix::WithPort;

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  // FILE_FLAG_OVERLAPPED or not, transfers never block here (see posix_internal.h).
  return posix::Guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING)
      return posix::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    const serial::PortMapSource source = serial::PortMapSource::FromEnvironment();
    const std::optional<std::string> path = serial::PathToOpen(fileName, source);
    if (!path) return posix::Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::shared_ptr<Port> port =
        Port::Open(*path, desiredAccess, shareMode == 0, source.systemRoot);
    if (!port) return INVALID_HANDLE_VALUE;
    posix::SetLastError(ERROR_SUCCESS);
    return posix::handles::Insert(std::move(port));
  });
}

DWORD GetFileType(HANDLE file) {
  auto port = posix::handles::FindAs<Port>(file);
  return port ? port->FileType() : posix::Fail(ERROR_INVALID_HANDLE, FILE_TYPE_UNKNOWN);
}

// Writes are never queued here: the output queue's size means nothing.
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD) { return WithPort(file, &Port::Setup, inQueue); }
BOOL GetCommState(HANDLE file, DCB* block) { return WithPort(file, &Port::GetState, block); }
BOOL SetCommState(HANDLE file, DCB* block) { return WithPort(file, &Port::SetState, block); }
BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  return WithPort(file, &Port::ClearErrors, errors, status);
}
BOOL PurgeComm(HANDLE file, DWORD flags) { return WithPort(file, &Port::Purge, flags); }
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  return WithPort(file, &Port::Read, buffer, toRead, read, overlapped);
}
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped) {
  return WithPort(file, &Port::Write, buffer, toWrite, written, overlapped);
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  // Accepted for a port and otherwise without effect: no transfer here ever waits.
  if (!posix::handles::FindAs<Port>(file)) return posix::Fail(ERROR_INVALID_HANDLE);
  return timeouts == nullptr ? posix::Fail(ERROR_INVALID_PARAMETER) : TRUE;
}

}  // namespace winapi

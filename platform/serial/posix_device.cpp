// Opening a device and its data path: CreateFileA, GetFileType, the line settings, the queues,
// ReadFile and WriteFile. The comm-event wait is in posix_commwait.cpp.
//
// Only the kernel's own tty interface is used (ioctl TCGETS2, TCSETS2, TCFLSH, ...), never
// glibc's <termios.h>; see posix_termios.h for why.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "serial/ports.h"
#include "serial/posix_port.h"

namespace winapi::posix {

namespace {

// The receive queue's capacity, from the SetupComm size within these bounds.
constexpr std::size_t kSmallestReceiveQueue = 4096;
constexpr std::size_t kLargestReceiveQueue = 1 << 20;

constexpr DWORD kAllPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

int AccessMode(DWORD desiredAccess) {
  const bool read = (desiredAccess & GENERIC_READ) != 0;
  const bool write = (desiredAccess & GENERIC_WRITE) != 0;
  if (read && write) return O_RDWR;
  return write ? O_WRONLY : O_RDONLY;
}

// True when another opener holds the lock this open needs. A file system without locks is no
// reason to refuse.
bool LockedByAnother(int fd, bool exclusive) {
  const int result =
      RetryOnInterrupt([&] { return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); });
  return result != 0 && errno == EWOULDBLOCK;
}

LineCounters CountersOf(const serial_icounter_struct& counts) {
  return {counts.cts,     counts.dsr,    counts.rng, counts.dcd,        counts.frame,
          counts.overrun, counts.parity, counts.brk, counts.buf_overrun};
}

// ERROR_SUCCESS, or why the character device numbered `device` is not opened as a port at all:
// a console is busy with its own user (ERROR_ACCESS_DENIED, as a port held by another program),
// and opening /dev/ptmx would make a new pseudo-terminal rather than reach a line
// (ERROR_NOT_SUPPORTED).
DWORD RefusalForDevice(dev_t device, const std::filesystem::path& systemRoot) {
  if (serial::MakesANewTerminal(device)) return ERROR_NOT_SUPPORTED;
  if (serial::IsConsole(device, systemRoot)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Whether fd is the controlling terminal of this process: only then does a tty tell its session.
// Opening it again changed nothing, as it is open already.
bool IsControllingTerminal(int fd) {
  pid_t session = 0;
  return ::ioctl(fd, TIOCGSID, &session) == 0 && session == ::getsid(0);
}

// The steps of an opening. Each answers ERROR_SUCCESS or why the opening fails; what they have
// opened goes with the descriptor.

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
  // the open; no controlling terminal, so that a session leader opening a port does not get its
  // signals; never created (no O_CREAT): only what exists opens.
  fd.Reset(RetryOnInterrupt([&] {
    return ::open(path.c_str(), AccessMode(desiredAccess) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) return ErrorFromErrno(errno);
  if (::fstat(fd.Get(), &opened) != 0) return ErrorFromErrno(errno);
  // Only reachable with read-only access; O_RDWR gives EISDIR.
  if (S_ISDIR(opened.st_mode)) return ErrorFromErrno(EISDIR);
  if (!S_ISCHR(opened.st_mode)) return ERROR_SUCCESS;
  if (!checked || opened.st_rdev != target.st_rdev) {
    if (const DWORD refusal = RefusalForDevice(opened.st_rdev, systemRoot)) return refusal;
  }
  return IsControllingTerminal(fd.Get()) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Exclusive means exclusive for everybody. TIOCEXCL alone does not stop root, and refuses only
// opens that come after it; the advisory lock refuses every opener of ours, root and other
// processes included, and is taken before any setting of the device is touched, so a refused
// open changes nothing for the holder. The lock goes with the descriptor, so it ends with its
// process however that process ends. Another program's exclusive mode (TIOCEXCL without our
// lock) refuses us too, also as root, who would otherwise pass it.
DWORD ClaimExclusively(int fd, bool exclusive, bool tty) {
  if (LockedByAnother(fd, exclusive)) return ErrorFromErrno(EWOULDBLOCK);
  int heldExclusively = 0;
  if (tty && ::ioctl(fd, TIOCGEXCL, &heldExclusively) == 0 && heldExclusively != 0)
    return ErrorFromErrno(EBUSY);
  return ERROR_SUCCESS;
}

// A port here is always in raw mode, and starts with an empty receive queue: nothing that arrived
// before this open is delivered. A port left in raw mode by its last opener is not written again.
// settings: the device's settings before, and its settings after.
DWORD EnterRawMode(int fd, termios2& settings) {
  const termios2 raw = RawMode(settings);
  const bool change = !SameSettings(raw, settings);
  if ((change && WriteSettings(fd, raw) != 0) || ::ioctl(fd, TCFLSH, TCIFLUSH) != 0 ||
      (change && ReadSettings(fd, settings) != 0))
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

void SignalRecordEvent(const OVERLAPPED* record) {
  if (record == nullptr || record->hEvent == nullptr) return;
  if (auto event = handles::FindAs<Event>(record->hEvent)) event->Set();
}

}  // namespace

// --- Opening -------------------------------------------------------------------------------

std::shared_ptr<Port> Port::Open(const std::string& path, DWORD desiredAccess, bool exclusive,
                                 const std::filesystem::path& systemRoot) {
  Device device;
  device.exclusive = exclusive;
  struct stat opened {};
  termios2 settings{};
  DWORD error = OpenOnlyAPort(path, desiredAccess, systemRoot, device.fd, opened);
  if (error == ERROR_SUCCESS) {
    device.mode = opened.st_mode;
    // Only a tty has line settings; other devices answer the request in their own ways.
    device.tty = S_ISCHR(opened.st_mode) && ReadSettings(device.fd.Get(), settings) == 0;
    error = ClaimExclusively(device.fd.Get(), exclusive, device.tty);
  }
  if (error == ERROR_SUCCESS && device.tty) error = EnterRawMode(device.fd.Get(), settings);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  if (device.tty) {
    device.traits = TraitsForDeviceMajor(major(opened.st_rdev));
    // The tty's exclusive mode comes once the opening can no longer fail: a failed opening would
    // leave it behind. Where it would outlive a process that was killed before it could clear
    // it, the lock alone keeps the port ours.
    if (exclusive && !device.traits.exclusiveModeOutlivesOpeners)
      ::ioctl(device.fd.Get(), TIOCEXCL);
    ReadInitialState(device, HasLineSignals(major(opened.st_rdev)), settings);
  } else {
    device.block = DefaultDeviceBlock();
  }
  return std::make_shared<Port>(Key(), std::move(device));
}

void Port::ReadInitialState(Device& device, bool lineSignals, const termios2& settings) {
  const int fd = device.fd.Get();
  // A pseudo-terminal has neither modem lines nor counters: it is not asked.
  int lines = 0;
  device.hasModemLines = lineSignals && ::ioctl(fd, TIOCMGET, &lines) == 0;
  device.modemLines = device.hasModemLines ? lines : 0;
  serial_icounter_struct counts{};
  device.hasCounters = lineSignals && ::ioctl(fd, TIOCGICOUNT, &counts) == 0;
  device.counters = CountersOf(counts);
  // The members the device does not report come from the default block.
  DCB initial = DefaultDeviceBlock();
  if (device.hasModemLines) {
    initial.Flags = dcb::WithDtrControl(
        initial.Flags, (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE);
    initial.Flags = dcb::WithRtsControl(
        initial.Flags, (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
  }
  // At open the device's own framing is the truth, also where the driver fixes it.
  device.block = BlockFromTermios(settings, initial, DriverTraits{});
}

Port::Port(Key, Device device)
    : fd_(std::move(device.fd)),
      mode_(device.mode),
      tty_(device.tty),
      exclusive_(device.exclusive),
      traits_(device.traits),
      hasModemLines_(device.hasModemLines),
      hasCounters_(device.hasCounters),
      kept_(device.block),
      eventCounters_(device.counters),
      errorCounters_(device.counters),
      modemLines_(device.modemLines) {}

Port::~Port() { Close(); }

DWORD Port::FileType() const {
  // The type of what a descriptor refers to never changes: it is the one seen at open.
  SetLastError(ERROR_SUCCESS);
  if (S_ISCHR(mode_)) return FILE_TYPE_CHAR;
  if (S_ISREG(mode_)) return FILE_TYPE_DISK;
  if (S_ISFIFO(mode_) || S_ISSOCK(mode_)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

// --- Line settings -------------------------------------------------------------------------

BOOL Port::GetState(DCB& block) {
  // Other devices answer the tty requests in their own ways (/dev/urandom with EINVAL): none of
  // them has line settings.
  if (!tty_) return Fail(ERROR_NOT_SUPPORTED);
  std::lock_guard lock(mutex_);
  termios2 settings{};
  if (ReadSettings(fd_.Get(), settings) != 0) return Fail(DeviceErrorLocked(errno));
  block = BlockFromTermios(settings, kept_, traits_);
  return TRUE;
}

BOOL Port::SetState(const DCB& block) {
  if (!tty_) return Fail(ERROR_NOT_SUPPORTED);
  if (const DWORD invalid = ValidateLineBlock(block)) return Fail(invalid);
  std::lock_guard lock(mutex_);
  termios2 current{};
  if (ReadSettings(fd_.Get(), current) != 0) return Fail(DeviceErrorLocked(errno));
  const termios2 wanted = TermiosFromBlock(block, current);
  // Settings already in place are not written again, so there is nothing to read back then.
  if (!SameSettings(wanted, current)) {
    if (WriteSettings(fd_.Get(), wanted) != 0) return Fail(DeviceErrorLocked(errno));
    // The answer of the write says little (drivers quietly adjust what they cannot do), so the
    // settings are read back: what the driver is able to keep must be there, or the device goes
    // back to its previous settings and the block is refused.
    termios2 got{};
    if (ReadSettings(fd_.Get(), got) != 0) return Fail(DeviceErrorLocked(errno));
    if (!SettingsKept(wanted, got, traits_)) {
      WriteSettings(fd_.Get(), current);
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  ApplyModemLinesLocked(block);
  kept_ = block;
  return TRUE;
}

void Port::ApplyModemLinesLocked(const DCB& block) {
  if (!hasModemLines_) return;
  const auto setLine = [&](int line, bool on) {
    ::ioctl(fd_.Get(), on ? TIOCMBIS : TIOCMBIC, &line);
  };
  // Linux has no DTR handshake: with DTR_CONTROL_HANDSHAKE the line is simply kept on.
  setLine(TIOCM_DTR, dcb::DtrControl(block.Flags) != DTR_CONTROL_DISABLE);
  // RTS_CONTROL_HANDSHAKE is CRTSCTS, which drives RTS itself. Linux toggles RTS around each
  // transmission only in RS-485 mode, which is the adapter's own configuration; with
  // RTS_CONTROL_TOGGLE the line is left as it is.
  switch (dcb::RtsControl(block.Flags)) {
    case RTS_CONTROL_DISABLE:
      setLine(TIOCM_RTS, false);
      break;
    case RTS_CONTROL_ENABLE:
    case RTS_CONTROL_HANDSHAKE:
      setLine(TIOCM_RTS, true);
      break;
    default:
      break;
  }
}

BOOL Port::Setup(DWORD inQueue) {
  std::lock_guard lock(mutex_);
  const bool hadRoom = received_.size() < ReceiveCapacityLocked();
  inQueueSize_ = inQueue;
  // A poller takes input only while the queue has room: it needs waking when that changes, not
  // for every opening that sets the size it already has.
  if (hadRoom != (received_.size() < ReceiveCapacityLocked())) WakePollersLocked();
  return TRUE;
}

std::size_t Port::ReceiveCapacityLocked() const {
  return std::clamp<std::size_t>(inQueueSize_, kSmallestReceiveQueue, kLargestReceiveQueue);
}

bool Port::ReadCounters(LineCounters& counters) const {
  if (!hasCounters_) return false;
  serial_icounter_struct counts{};
  if (::ioctl(fd_.Get(), TIOCGICOUNT, &counts) != 0) return false;
  counters = CountersOf(counts);
  return true;
}

bool Port::ReadModemLines(int& lines) const {
  return hasModemLines_ && ::ioctl(fd_.Get(), TIOCMGET, &lines) == 0;
}

// --- Status and queues -----------------------------------------------------------------------

BOOL Port::ClearErrors(DWORD* errors, COMSTAT* status) {
  std::lock_guard lock(mutex_);
  if (vanished_) return Fail(ERROR_GEN_FAILURE);
  int waiting = 0;
  // On a vanished device this fails (EIO): a count from before would be a lie.
  if (::ioctl(fd_.Get(), FIONREAD, &waiting) != 0) return Fail(DeviceErrorLocked(errno));
  int unsent = 0;
  if (!tty_ || !traits_.queuesOutput || ::ioctl(fd_.Get(), TIOCOUTQ, &unsent) != 0) unsent = 0;
  DWORD found = 0;
  LineCounters now;
  if (ReadCounters(now)) {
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
    received_.clear();
    WakePollersLocked();
    if (::ioctl(fd_.Get(), TCFLSH, TCIFLUSH) != 0) return Fail(DeviceErrorLocked(errno));
  }
  if (flags & PURGE_TXCLEAR) {
    if (::ioctl(fd_.Get(), TCFLSH, TCOFLUSH) != 0) return Fail(DeviceErrorLocked(errno));
  }
  return TRUE;
}

// --- Transfers -------------------------------------------------------------------------------

long Port::ReadDeviceLocked(unsigned char* into, std::size_t size, DWORD& error) {
  const ssize_t got = RetryOnInterrupt([&] { return ::read(fd_.Get(), into, size); });
  if (got > 0) return static_cast<long>(got);
  if (got < 0) {
    if (errno == EAGAIN) return 0;
    error = DeviceErrorLocked(errno);
    return -1;
  }
  // 0: the end of a file; on a tty in our raw mode only a hang-up, which the next query
  // confirms (a hung-up tty answers every ioctl with EIO).
  int waiting = 0;
  if (tty_ && ::ioctl(fd_.Get(), FIONREAD, &waiting) != 0) {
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
    const bool wasFull = received_.size() >= ReceiveCapacityLocked();
    const std::size_t fromQueue = std::min<std::size_t>(toRead, received_.size());
    std::copy_n(received_.begin(), fromQueue, into);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(fromQueue));
    done = static_cast<DWORD>(fromQueue);
    if (wasFull && fromQueue > 0) WakePollersLocked();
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
  if (read != nullptr) *read = done;
  if (overlapped != nullptr) {
    CompleteRecord(overlapped, ERROR_SUCCESS, done);
    SignalRecordEvent(overlapped);
  }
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
      if (txDraining_) WakePollersLocked();  // a UART still sending: a server times it
    }
  }
  if (written != nullptr) *written = done;
  if (overlapped != nullptr) {
    CompleteRecord(overlapped, ERROR_SUCCESS, done);
    SignalRecordEvent(overlapped);
  }
  return TRUE;
}

}  // namespace winapi::posix

// --- The services --------------------------------------------------------------------------

namespace winapi {

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  // FILE_FLAG_OVERLAPPED or not, transfers never block here (see posix_port.h).
  return posix::Guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
      posix::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    const serial::PortMapSource source = serial::PortMapSource::FromEnvironment();
    const std::optional<std::string> path = serial::PathToOpen(fileName, source);
    if (!path) {
      posix::SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<posix::Port> port =
        posix::Port::Open(*path, desiredAccess, shareMode == 0, source.systemRoot);
    if (!port) return INVALID_HANDLE_VALUE;
    HANDLE handle = posix::handles::Insert(std::move(port));
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    posix::SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

DWORD GetFileType(HANDLE file) {
  auto port = posix::handles::FindAs<posix::Port>(file);
  if (!port) {
    posix::SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  return port->FileType();
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD /*outQueue: writes are never queued here*/) {
  return posix::WithPort(file, [&](posix::Port& port) { return port.Setup(inQueue); });
}

BOOL GetCommState(HANDLE file, DCB* block) {
  return posix::WithPort(file, [&](posix::Port& port) {
    if (block == nullptr) return posix::Fail(ERROR_INVALID_PARAMETER);
    return port.GetState(*block);
  });
}

BOOL SetCommState(HANDLE file, DCB* block) {
  return posix::WithPort(file, [&](posix::Port& port) {
    if (block == nullptr) return posix::Fail(ERROR_INVALID_PARAMETER);
    return port.SetState(*block);
  });
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  // Accepted for a port and otherwise without effect: no transfer here ever waits.
  return posix::WithPort(file, [&](posix::Port&) {
    return timeouts == nullptr ? posix::Fail(ERROR_INVALID_PARAMETER) : TRUE;
  });
}

BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  return posix::WithPort(file, [&](posix::Port& port) { return port.ClearErrors(errors, status); });
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  return posix::WithPort(file, [&](posix::Port& port) { return port.Purge(flags); });
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  return posix::WithPort(
      file, [&](posix::Port& port) { return port.Read(buffer, toRead, read, overlapped); });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped) {
  return posix::WithPort(
      file, [&](posix::Port& port) { return port.Write(buffer, toWrite, written, overlapped); });
}

}  // namespace winapi

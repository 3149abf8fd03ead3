#include "comm/CommPort.h"

#include <cstdio>
#include <utility>

#include "comm/CommEventThread.h"
#include "comm/PendingRequests.h"
#include "serial/com_name.h"

namespace comm {
namespace {

using namespace winapi;

// The write time-out the component gives the device; a pending write ends within it.
constexpr DWORD kWriteTimeoutMs = 1500;

// A transfer not seen to end before the device is closed: its record goes to the keeper and a
// new one takes its place, so that the next opening's transfers have a record of their own.
void HandOverUnended(TRequestKeeper& keeper, HANDLE device, bool& pending,
                     std::unique_ptr<OVERLAPPED>& record) {
  if (!pending) return;
  OVERLAPPED& unended = *record;
  keeper.Hold(device, unended, std::exchange(record, std::make_unique<OVERLAPPED>()));
  pending = false;
}

// The platform's last-error value as the exception's signed 32-bit code.
std::int32_t LastErrorCode() { return rtl::RangeChecked<std::int32_t>(GetLastError()); }

// Raises for the device call that has just failed. Its last error is read first: building the
// message allocates, and the system's heap may set the last error.
[[noreturn]] void RaiseWithLastError(const std::string& deviceName, const char* text) {
  const std::int32_t code = LastErrorCode();
  RaiseCommError(deviceName + ":" + text, code);
}

// The device value of an enumeration member; a value outside the enumeration is a range error.
template <typename To, std::size_t N, typename E>
To DeviceValue(const std::array<std::int32_t, N>& table, E member) {
  const auto ordinal = static_cast<std::size_t>(member);
  if (ordinal >= N) throw rtl::ERangeError();
  return rtl::RangeChecked<To>(table[ordinal]);
}

// Windows opens COM1..COM9 by their bare names only; COM10 and above exist only in the device
// namespace, where every COM port can be reached. Other names are taken as given.
std::string DevicePath(const std::string& name) {
  return serial::ComNumber(name) ? "\\\\.\\" + name : name;
}

}  // namespace

void RaiseCommError(const std::string& text, std::int32_t code) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " (Error: %d) ", static_cast<int>(code));
  throw ECommError(text + suffix, code);
}

// ---------------------------------------------------------------------------------------------
// TCommEventChars

TCommEventChars::TCommEventChars(TCustomComm* owner)
    : OwnerComm(owner), FXonChar(17), FXoffChar(19) {}

void TCommEventChars::SetXonChar(char value) {
  if (value == FXonChar) return;
  FXonChar = value;
  OwnerComm->ApplyLineSettings();
}

void TCommEventChars::SetXoffChar(char value) {
  if (value == FXoffChar) return;
  FXoffChar = value;
  OwnerComm->ApplyLineSettings();
}

// ---------------------------------------------------------------------------------------------
// TCustomComm: creation and settings

TCustomComm::TCustomComm(rtl::TComponent* owner)
    : rtl::TComponent(owner),
      DeviceHandle(INVALID_HANDLE_VALUE),
      LineBlock{},
      LineStatus{},
      ReadWait(std::make_unique<OVERLAPPED>()),
      WriteWait(std::make_unique<OVERLAPPED>()),
      FDeviceName("Com2"),
      FMonitorEvents(AllCommEvents),
      LineErrors(0),
      FBaudRate(cbr9600),
      FParity(paNone),
      FStopbits(sb10),
      FDatabits(da8),
      FReadBufSize(4096),
      FWriteBufSize(2048),
      FCharsTimeOut(250),
      FOptions(),
      FEventChars(std::make_unique<TCommEventChars>(this)),
      FFlowControl(fcDefault),
      ReadDone(nullptr),
      WriteDone(nullptr),
      ReadPending(false),
      WritePending(false) {}

TCustomComm::~TCustomComm() {
  Close();
  FEventChars.reset();
}

bool TCustomComm::IsOpen() const { return DeviceHandle != INVALID_HANDLE_VALUE; }

void TCustomComm::RefuseWhileOpen() const {
  if (IsOpen()) RaiseCommError(FDeviceName + ":" + "Device already assigned (open)", -1);
}

void TCustomComm::SetDeviceName(const std::string& value) {
  RefuseWhileOpen();
  FDeviceName = value;
}

void TCustomComm::SetMonitorEvents(TCommEventType value) {
  RefuseWhileOpen();
  FMonitorEvents = value;
}

void TCustomComm::SetReadBufSize(std::int32_t value) {
  RefuseWhileOpen();
  FReadBufSize = value;
}

void TCustomComm::SetWriteBufSize(std::int32_t value) {
  RefuseWhileOpen();
  FWriteBufSize = value;
}

void TCustomComm::SetBaudRate(TBaudRate value) {
  if (value == FBaudRate) return;
  FBaudRate = value;
  ApplyLineSettings();
}

void TCustomComm::SetParity(TParity value) {
  if (value == FParity) return;
  FParity = value;
  ApplyLineSettings();
}

void TCustomComm::SetStopbits(TStopbits value) {
  if (value == FStopbits) return;
  FStopbits = value;
  ApplyLineSettings();
}

void TCustomComm::SetDatabits(TDatabits value) {
  if (value == FDatabits) return;
  FDatabits = value;
  ApplyLineSettings();
}

void TCustomComm::SetOptions(TCommOptions value) {
  if (value == FOptions) return;
  FOptions = value;
  ApplyLineSettings();
}

void TCustomComm::SetFlowControl(TFlowControl value) {
  if (value == FFlowControl) return;
  FFlowControl = value;
  ApplyLineSettings();
}

void TCustomComm::SetCharsTimeOut(std::int32_t value) {
  FCharsTimeOut = value;
  if (!IsOpen()) return;
  ApplyTimeouts();
}

void TCustomComm::CopySettingsFrom(const TCustomComm& source) {
  SetDeviceName(source.FDeviceName);
  SetMonitorEvents(source.FMonitorEvents);
  SetBaudRate(source.FBaudRate);
  SetParity(source.FParity);
  SetStopbits(source.FStopbits);
  SetDatabits(source.FDatabits);
  SetReadBufSize(source.FReadBufSize);
  SetWriteBufSize(source.FWriteBufSize);
  SetCharsTimeOut(source.FCharsTimeOut);
  SetOptions(source.FOptions);
  SetFlowControl(source.FFlowControl);
  FEventChars->SetXonChar(source.FEventChars->XonChar());
  FEventChars->SetXoffChar(source.FEventChars->XoffChar());
}

void TCustomComm::ApplyTimeouts() {
  COMMTIMEOUTS timeouts{};
  // 0 asks for reads that return at once with what is waiting.
  timeouts.ReadIntervalTimeout =
      FCharsTimeOut == 0 ? MAXDWORD : rtl::RangeChecked<DWORD>(FCharsTimeOut);
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  if (!SetCommTimeouts(DeviceHandle, &timeouts)) {
    RaiseWithLastError(FDeviceName, "Error updating CommTimeouts");
  }
}

void TCustomComm::ApplyLineSettings() {
  if (!IsOpen()) return;
  // A failed read leaves the block of the previous application; the edits below still apply.
  GetCommState(DeviceHandle, &LineBlock);
  LineBlock.BaudRate = DeviceValue<DWORD>(BaudRateValues, FBaudRate);
  LineBlock.Parity = DeviceValue<BYTE>(ParityValues, FParity);
  LineBlock.StopBits = DeviceValue<BYTE>(StopbitsValues, FStopbits);
  LineBlock.ByteSize = DeviceValue<BYTE>(DatabitsValues, FDatabits);
  LineBlock.XonChar = FEventChars->XonChar();
  LineBlock.XoffChar = FEventChars->XoffChar();
  // Both limits are a quarter of the receive queue.
  const WORD limit = rtl::RangeChecked<WORD>(FReadBufSize / 4);
  LineBlock.XonLim = limit;
  LineBlock.XoffLim = limit;
  ApplyFlowControl(LineBlock);
  for (std::size_t option = 0; option < CommOptionFlags.size(); ++option) {
    const auto bit = static_cast<DWORD>(CommOptionFlags[option]);
    if (FOptions.Contains(static_cast<TCommOption>(option))) {
      LineBlock.Flags |= bit;
    } else {
      LineBlock.Flags &= ~bit;
    }
  }
  if (!SetCommState(DeviceHandle, &LineBlock)) {
    RaiseWithLastError(FDeviceName, "Error updating DataControlBlock");
  }
}

void TCustomComm::ApplyFlowControl(DCB& block) const {
  if (FFlowControl == fcDefault) return;  // the device keeps the handshaking it has
  DWORD flags = block.Flags & ~(dcb::fOutxCtsFlow | dcb::fOutxDsrFlow | dcb::fOutX | dcb::fInX);
  flags = dcb::WithRtsControl(flags, RTS_CONTROL_TOGGLE);
  flags = dcb::WithDtrControl(flags, DTR_CONTROL_ENABLE);
  switch (FFlowControl) {
    case fcCTS:
      flags |= dcb::fOutxCtsFlow;
      break;
    case fcDTR:
      flags |= dcb::fOutxDsrFlow;
      break;
    case fcSoftware:
      flags |= dcb::fOutX | dcb::fInX;
      break;
    default:
      break;
  }
  block.Flags = flags;
}

// ---------------------------------------------------------------------------------------------
// TCustomComm: lifecycle

void TCustomComm::OpenDevice() {
  DeviceHandle = CreateFileA(DevicePath(FDeviceName).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (DeviceHandle == INVALID_HANDLE_VALUE) {
    RaiseWithLastError(FDeviceName, "Error accessing specified device");
  }
  if (GetFileType(DeviceHandle) != FILE_TYPE_CHAR) {
    CloseDevice();
    RaiseCommError(FDeviceName + ":" + "Invalid device handle, access denied", -1);
  }
}

void TCustomComm::CloseDevice() {
  CloseHandle(DeviceHandle);
  DeviceHandle = INVALID_HANDLE_VALUE;
}

void TCustomComm::Open() {
  Close();
  OpenDevice();
  if (!IsOpen()) return;
  CreateTransferEvents();
  StartMonitor();
  ApplyLineSettings();
  const DWORD inQueue = rtl::RangeChecked<DWORD>(FReadBufSize);
  const DWORD outQueue = rtl::RangeChecked<DWORD>(FWriteBufSize);
  if (!SetupComm(DeviceHandle, inQueue, outQueue)) {
    RaiseWithLastError(FDeviceName, "Error initializing Read/Write Buffers");
  }
  SetCharsTimeOut(FCharsTimeOut);
}

void TCustomComm::Close() {
  if (!IsOpen()) return;
  // The requests not seen to end by the time the device goes, which its closing ends.
  TRequestKeeper unended;
  StopMonitor(unended);
  // Handlers served while the monitor ended may have started transfers; none may outlive the
  // handle.
  DropPendingWrite();
  FinishPendingRead();
  HandOverUnended(unended, DeviceHandle, WritePending, WriteWait);
  HandOverUnended(unended, DeviceHandle, ReadPending, ReadWait);
  CloseDevice();
  // While the records' events are still open: the keeper waits on them.
  unended.ReleaseAfterClose();
  CloseTransferEvents();
}

void TCustomComm::StartMonitor() {
  try {
    EventThread = std::make_unique<TCommEventThread>(DeviceHandle, FMonitorEvents);
  } catch (const rtl::EThread& error) {
    // The system had no thread to give (a limit of processes or of memory): a lack of
    // resources, as when it has no descriptor left, which may pass once others are given back.
    // The opening is undone.
    CloseDevice();
    CloseTransferEvents();
    RaiseCommError(FDeviceName + ":" + error.what(),
                   static_cast<std::int32_t>(ERROR_NOT_ENOUGH_MEMORY));
  }
  EventThread->OnCommEvent = [this](rtl::TObject* sender, std::uint32_t mask) {
    HandleCommEvents(sender, mask);
  };
}

void TCustomComm::StopMonitor(TRequestKeeper& unended) {
  if (!EventThread) return;
  EventThread->Stop();
  if (EventThread->InsideNotify()) {
    // Close, Open or destruction from one of our own handlers: the monitor is blocked until
    // that handler returns, so waiting for it here would never end. It makes no further device
    // call, ends when the handler returns and frees itself.
    EventThread->ReleaseDevice();
    rtl::TThread::FreeWhenFinished(std::move(EventThread));
    return;
  }
  // Serves the batch the monitor may be delivering, so that it can end.
  EventThread->WaitFor();
  if (OVERLAPPED* wait = EventThread->UnendedWait()) {
    unended.Hold(DeviceHandle, *wait, std::move(EventThread));
    return;
  }
  EventThread.reset();
}

// ---------------------------------------------------------------------------------------------
// TCustomComm: transfer

void TCustomComm::CreateTransferEvents() {
  // Manual reset: the event stays signalled once the request has ended, however late it is
  // waited for. Without an event a direction refuses its transfers (see Write and Read).
  WriteDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WriteDoneError = WriteDone == nullptr ? GetLastError() : 0;
  ReadDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ReadDoneError = ReadDone == nullptr ? GetLastError() : 0;
}

void TCustomComm::CloseTransferEvents() {
  // Also under a request still pending: the system holds the event itself for the request, not
  // through this handle.
  if (WriteDone != nullptr) CloseHandle(WriteDone);
  if (ReadDone != nullptr) CloseHandle(ReadDone);
  WriteDone = nullptr;
  ReadDone = nullptr;
}

// A device that refuses the abort (an adapter pulled out) or never ends the request gets one
// look, or a bounded one: a request not seen to end keeps its record in use (the direction
// refuses new transfers) and is left to the closing of the device (see Close).
bool TCustomComm::AbortPendingTransfer(OVERLAPPED& record, DWORD purgeFlags) {
  const bool aborted = PurgeComm(DeviceHandle, purgeFlags) != FALSE;
  return RequestEnded(DeviceHandle, record, aborted ? kRequestEndLimitMs : 0);
}

bool TCustomComm::CollectEndedWrite() {
  if (WritePending) WritePending = !RequestEnded(DeviceHandle, *WriteWait, 0);
  return !WritePending;
}

void TCustomComm::DropPendingWrite() {
  if (CollectEndedWrite()) return;
  // What the line has not taken yet is dropped, as closing the device would drop it: flow
  // control may hold it for good, and the device must not wait for it.
  WritePending = !AbortPendingTransfer(*WriteWait, PURGE_TXABORT | PURGE_TXCLEAR);
}

bool TCustomComm::FinishPendingRead() {
  // A read may wait for bytes that never come. Aborting it keeps the receive queue.
  if (ReadPending) ReadPending = !AbortPendingTransfer(*ReadWait, PURGE_RXABORT);
  return !ReadPending;
}

std::int32_t TCustomComm::Write(const void* buffer, std::int32_t count) {
  const DWORD toWrite = rtl::RangeChecked<DWORD>(count);
  // One record per direction: while the system still holds it for the previous request (flow
  // control may hold that for good), no new request can be made, and waiting for it would block
  // the caller. The new request is refused; the earlier one goes on until the line takes it or
  // Close drops it.
  FWriteError = 0;
  if (!CollectEndedWrite() || !PrepareTransfer(*WriteWait, WriteDone, WriteDoneError, FWriteError))
    return 0;
  DWORD written = 0;
  const BOOL done = WriteFile(DeviceHandle, buffer, toWrite, &written, WriteWait.get());
  return TransferOutcome(done, written, WritePending, FWriteError);
}

std::int32_t TCustomComm::Read(void* buffer, std::int32_t count) {
  const DWORD toRead = rtl::RangeChecked<DWORD>(count);
  FReadError = 0;
  // As for Write: while the earlier read could not be ended, its record is still in use.
  if (!FinishPendingRead() || !PrepareTransfer(*ReadWait, ReadDone, ReadDoneError, FReadError))
    return 0;
  DWORD read = 0;
  const BOOL done = ReadFile(DeviceHandle, buffer, toRead, &read, ReadWait.get());
  return TransferOutcome(done, read, ReadPending, FReadError);
}

bool TCustomComm::PrepareTransfer(OVERLAPPED& record, HANDLE done, DWORD doneError, DWORD& error) {
  record = OVERLAPPED{};
  record.hEvent = done;
  if (IsOpen() && done == nullptr) {
    error = doneError;
    return false;
  }
  return true;
}

std::int32_t TCustomComm::TransferOutcome(BOOL completed, DWORD count, bool& pending,
                                          DWORD& error) {
  if (completed) return rtl::RangeChecked<std::int32_t>(count);
  // A closed component's request is refused by the system: 0, and no error of the port's.
  if (!IsOpen()) return 0;
  const DWORD reason = GetLastError();
  pending = reason == ERROR_IO_PENDING;
  if (!pending) error = reason;
  return 0;
}

std::int32_t TCustomComm::InputCount() {
  if (!IsOpen()) return -1;
  DWORD errors = 0;
  COMSTAT status{};
  // A failed query (the device has gone) counts nothing, and says so as a closed port does.
  if (!ClearCommError(DeviceHandle, &errors, &status)) return -1;
  return rtl::RangeChecked<std::int32_t>(status.cbInQue);
}

// ---------------------------------------------------------------------------------------------
// TCustomComm: events

void TCustomComm::HandleCommEvents(rtl::TObject* sender, std::uint32_t mask) {
  const auto* monitor = dynamic_cast<const TCommEventThread*>(sender);
  ClearCommError(DeviceHandle, &LineErrors, &LineStatus);
  for (DWORD bit : CommEventBits) {
    if ((mask & bit) == 0) continue;
    DispatchEvent(bit);
    // A handler closed, reopened or freed the component: the rest of the batch belongs to an
    // opening that has ended, and this object may be gone.
    if (monitor != nullptr && monitor->DeviceReleased()) return;
  }
}

void TCustomComm::DispatchEvent(std::uint32_t event) {
  std::size_t row = 0;
  while (row < CommEventBits.size() && CommEventBits[row] != event) ++row;
  switch (row) {
    case evBreak:
      if (FOnBreak) FOnBreak(this);
      break;
    case evCTS:
      if (FOnCTS) FOnCTS(this);
      break;
    case evDSR:
      if (FOnDSR) FOnDSR(this);
      break;
    case evError:
      if (FOnError) FOnError(this, rtl::RangeChecked<std::int32_t>(LineErrors));
      break;
    case evRing:
      if (FOnRing) FOnRing(this);
      break;
    case evRlsd:
      if (FOnRLSD) FOnRLSD(this);
      break;
    case evRxChar:
      if (FOnRxChar) FOnRxChar(this, rtl::RangeChecked<std::int32_t>(LineStatus.cbInQue));
      break;
    case evRxFlag:
      if (FOnRxFlag) FOnRxFlag(this);
      break;
    case evTxEmpty:
      if (FOnTxEmpty) FOnTxEmpty(this);
      break;
    default:  // no row: not an event of the table
      break;
  }
}

}  // namespace comm

// The serial port component: TComm and its companions.
//
// TComm opens a serial device by name for overlapped transfer, keeps its line settings in a
// device control block, sizes the queues, writes the time-outs and runs an event monitor
// (TCommEventThread, comm/CommEventThread.h) that hands line events to the On... handlers on the
// main thread. It talks to the device only through the services of serial/serial.h; which
// backend answers them is chosen when the program is linked.
//
// Conventions:
//  - Configuring raises, transferring reports. Open and the property setters raise ECommError
//    for every failed device service and every refused change; Close and destruction never
//    raise; Write and Read return the bytes done at once (0 when pending, refused or closed);
//    InputCount returns -1 for a closed port and for one whose device no longer answers.
//  - A number that does not fit the narrower field it is converted into raises rtl::ERangeError
//    ("Range check error") instead of being cut.
//  - Every operation runs on the thread that uses the component (the main thread); nothing takes
//    a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "rtl/classes.h"
#include "rtl/exceptions.h"
#include "serial/serial.h"

namespace comm {

// ---------------------------------------------------------------------------------------------
// Errors

// The component's exception: the message names the device; ErrorCode is -1 for the component's
// own refusals, else the platform's last-error value of the call that failed.
class ECommError : public rtl::Exception {
 public:
  ECommError(const std::string& message, std::int32_t errorCode)
      : rtl::Exception(message), ErrorCode(errorCode) {}

  std::int32_t ErrorCode;
};

// Raises ECommError with text + " (Error: <code>) ", e.g.
// "COM3:Error accessing specified device (Error: 2) ". Never returns.
[[noreturn]] void RaiseCommError(const std::string& text, std::int32_t code);

// ---------------------------------------------------------------------------------------------
// Small sets of enumeration members, one bit per ordinal (bit n is the member of ordinal n).

template <typename E, typename Storage, unsigned MemberCount>
class TSmallSet {
  static_assert(MemberCount <= sizeof(Storage) * 8);

 public:
  static constexpr Storage kAllBits = static_cast<Storage>((1u << MemberCount) - 1u);

  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<E> members) {
    for (E member : members) Include(member);
  }
  // Bits that name no member are dropped.
  static constexpr TSmallSet FromBits(Storage bits) {
    TSmallSet set;
    set.bits_ = static_cast<Storage>(bits & kAllBits);
    return set;
  }
  static constexpr TSmallSet All() { return FromBits(kAllBits); }

  constexpr Storage Bits() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool Contains(E member) const { return (bits_ & Bit(member)) != 0; }
  constexpr TSmallSet& Include(E member) {
    bits_ = static_cast<Storage>(bits_ | Bit(member));
    return *this;
  }
  constexpr TSmallSet& Exclude(E member) {
    bits_ = static_cast<Storage>(bits_ & ~Bit(member));
    return *this;
  }

  friend constexpr bool operator==(TSmallSet, TSmallSet) = default;
  friend constexpr TSmallSet operator+(TSmallSet a, TSmallSet b) {  // union
    return FromBits(static_cast<Storage>(a.bits_ | b.bits_));
  }
  friend constexpr TSmallSet operator-(TSmallSet a, TSmallSet b) {  // difference
    return FromBits(static_cast<Storage>(a.bits_ & ~b.bits_));
  }
  friend constexpr TSmallSet operator*(TSmallSet a, TSmallSet b) {  // intersection
    return FromBits(static_cast<Storage>(a.bits_ & b.bits_));
  }

 private:
  static constexpr Storage Bit(E member) {
    const auto ordinal = static_cast<unsigned>(member);
    return ordinal < MemberCount ? static_cast<Storage>(1u << ordinal) : Storage{0};
  }

  Storage bits_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Line configuration. Each enumeration is stored as its ordinal in 8 bits; the device value of a
// member is the entry of its table at that ordinal.

enum TBaudRate : std::uint8_t {
  cbr110,
  cbr300,
  cbr600,
  cbr1200,
  cbr2400,
  cbr4800,
  cbr9600,
  cbr14400,
  cbr19200,
  cbr38400,
  cbr56000,
  cbr57600,
  cbr115200,
  cbr128000,
  cbr256000
};
inline constexpr std::array<std::int32_t, 15> BaudRateValues = {
    110,   300,   600,   1200,  2400,   4800,   9600,  14400,
    19200, 38400, 56000, 57600, 115200, 128000, 256000};

enum TParity : std::uint8_t { paNone, paOdd, paEven, paMark, paSpace };
inline constexpr std::array<std::int32_t, 5> ParityValues = {winapi::NOPARITY, winapi::ODDPARITY,
                                                             winapi::EVENPARITY, winapi::MARKPARITY,
                                                             winapi::SPACEPARITY};

enum TStopbits : std::uint8_t { sb10, sb15, sb20 };
inline constexpr std::array<std::int32_t, 3> StopbitsValues = {
    winapi::ONESTOPBIT, winapi::ONE5STOPBITS, winapi::TWOSTOPBITS};

enum TDatabits : std::uint8_t { da4, da5, da6, da7, da8 };
inline constexpr std::array<std::int32_t, 5> DatabitsValues = {4, 5, 6, 7, 8};

// Turned into handshake bits by ApplyFlowControl; fcDefault leaves the device's own.
enum TFlowControl : std::uint8_t { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault };

// Each option owns one bit of the DCB flag word.
enum TCommOption : std::uint8_t {
  coParityCheck,
  coDsrSensitivity,
  coIgnoreXOff,
  coErrorChar,
  coNullStrip
};
inline constexpr std::array<std::int32_t, 5> CommOptionFlags = {
    winapi::dcb::fParity, winapi::dcb::fDsrSensitivity, winapi::dcb::fTXContinueOnXoff,
    winapi::dcb::fErrorChar, winapi::dcb::fNull};
using TCommOptions = TSmallSet<TCommOption, std::uint8_t, 5>;

// Line events. The table order is both the order in which the device mask is built and the
// order in which a batch of events is dispatched.
enum TCommEventState : std::uint8_t {
  evBreak,
  evCTS,
  evDSR,
  evError,
  evRing,
  evRlsd,
  evRxChar,
  evRxFlag,
  evTxEmpty
};
inline constexpr std::array<winapi::DWORD, 9> CommEventBits = {
    winapi::EV_BREAK, winapi::EV_CTS,    winapi::EV_DSR,    winapi::EV_ERR,    winapi::EV_RING,
    winapi::EV_RLSD,  winapi::EV_RXCHAR, winapi::EV_RXFLAG, winapi::EV_TXEMPTY};
using TCommEventType = TSmallSet<TCommEventState, std::uint16_t, 9>;
inline constexpr TCommEventType AllCommEvents = TCommEventType::All();  // 0x01FF

// Handlers: bound method references (an object and one of its methods, e.g. a lambda capturing
// it); an empty one is not called. Sender is the component.
using TNotifyEvent = std::function<void(rtl::TObject* Sender)>;
using TCommRxCharEvent = std::function<void(rtl::TObject* Sender, std::int32_t Count)>;
using TCommErrorEvent = std::function<void(rtl::TObject* Sender, std::int32_t Errors)>;

class TCustomComm;
class TCommEventThread;  // the event monitor, comm/CommEventThread.h
class TRequestKeeper;    // requests not seen to end, comm/PendingRequests.h

// ---------------------------------------------------------------------------------------------

// The two flow-control characters. A change is written to the owner's open device at once.
class TCommEventChars : public rtl::TPersistent {
 public:
  explicit TCommEventChars(TCustomComm* owner);

  char XonChar() const { return FXonChar; }
  void SetXonChar(char value);  // compare, store, re-apply through the owner
  char XoffChar() const { return FXoffChar; }
  void SetXoffChar(char value);  // compare, store, re-apply through the owner

 private:
  TCustomComm* OwnerComm;  // not owned
  char FXonChar;           // 17, DC1
  char FXoffChar;          // 19, DC3
};

// The component. TComm publishes its properties; descendants may replace OpenDevice and
// DispatchEvent.
//
// Setters follow three rules:
//  - DeviceName, MonitorEvents, ReadBufSize, WriteBufSize are used once by Open: while the port
//    is open they raise ECommError "<DeviceName>:Device already assigned (open) (Error: -1) " and
//    keep the old value (an equal value is refused too); while closed they only store.
//  - BaudRate, Parity, Stopbits, Databits, Options, FlowControl (and XonChar, XoffChar of
//    EventChars): an equal value does nothing; another value is stored, then the whole line
//    configuration is written again when the port is open (ApplyLineSettings).
//  - CharsTimeOut always stores, then writes the time-outs when the port is open.
//
// Pending transfers: the device is opened for overlapped transfer, so a Write or Read the device
// cannot finish at once stays pending after the call has returned 0 and keeps using the
// caller's buffer. The component never reuses a transfer record while its request is pending:
//  - while a write is pending, the next Write is refused (returns 0) and the pending one goes
//    on; Close drops what the line has not taken of it (PurgeComm) and looks for its end;
//  - the next Read, or Close, cancels a pending read and looks for its end. Bytes the cancelled
//    read had already taken are in the caller's buffer, bytes not yet taken stay in the receive
//    queue. A read whose end is not seen (the device refused the cancel) refuses the next Read.
// Each look is bounded (1 s, one look when the device refuses the abort). Close then closes the
// device anyway, which ends its requests on Windows, and looks at the records for up to 1 s
// more; a record that still shows its request running is kept for the life of the program and
// replaced, so the next opening transfers as ever.
// So the caller's buffer of a Write or Read that returned 0 must stay valid until the transfer
// of that direction has ended, or Close; after a request that not even the closing of the
// device ended (a broken driver), the system may write into it at any later time.
class TCustomComm : public rtl::TComponent {
 public:
  explicit TCustomComm(rtl::TComponent* owner);
  ~TCustomComm() override;  // Close, then frees EventChars

  bool IsOpen() const;

  // Closes a port that is open, opens DeviceName for overlapped transfer without sharing,
  // starts the event monitor, writes the line settings, sizes the queues and writes the
  // time-outs. Raises ECommError (or rtl::ERangeError) on failure; a failure after the device
  // was opened leaves it open and the monitor running until Close.
  void Open();
  // Stops the monitor and waits for its end (serving the batch it may be delivering), ends
  // pending transfers, then closes the device. Never raises.
  void Close();

  // Bytes done at once; 0 when the request is pending, refused, or the port is closed.
  // A negative count raises rtl::ERangeError and transfers nothing.
  std::int32_t Write(const void* buffer, std::int32_t count);
  std::int32_t Read(void* buffer, std::int32_t count);
  // Why the last Write (Read) of an open port transferred nothing: the system's code of the
  // refused request (for a port without its transfer event, the code its creation failed with),
  // and 0 when the request completed, is still pending, or the port was closed.
  winapi::DWORD WriteError() const { return FWriteError; }
  winapi::DWORD ReadError() const { return FReadError; }
  // Whether the last Read that returned 0 left its request pending: its bytes, if any, come into
  // the caller's buffer by the next Read or Close. Otherwise it completed, with nothing.
  bool ReadIsPending() const { return ReadPending; }
  // Bytes waiting in the receive queue; -1 when closed or when the status query fails (the
  // device has gone).
  std::int32_t InputCount();

  // Writes the line configuration into the open device; does nothing while closed.
  void ApplyLineSettings();

  // Takes every published setting of source (DeviceName first, then the line settings, the
  // queue sizes, CharsTimeOut and the EventChars), not its handlers. On an open port DeviceName
  // refuses, and nothing has changed.
  void CopySettingsFrom(const TCustomComm& source);

  // The monitor's hook: refreshes LineErrors and LineStatus, then dispatches each reported
  // event in table order. Runs on the main thread. A handler may close, reopen or free the
  // component (the monitor of that opening then ends on its own); the rest of the batch is
  // dropped. A handler that frees it must not touch it, or its own captures, afterwards.
  void HandleCommEvents(rtl::TObject* sender, std::uint32_t mask);

 protected:
  // Opens DeviceName into DeviceHandle; raises when it cannot or when the object opened is not
  // a character device. "COMn" names are opened in the device namespace ("\\.\COMn"), since
  // Windows finds only COM1..COM9 under their bare names.
  virtual void OpenDevice();
  // Calls the handler of one event bit (a CommEventBits value); other values do nothing.
  virtual void DispatchEvent(std::uint32_t event);

  void CloseDevice();
  void ApplyFlowControl(winapi::DCB& block) const;

  // Properties. TComm publishes them.
  const std::string& DeviceName() const { return FDeviceName; }
  void SetDeviceName(const std::string& value);
  TCommEventType MonitorEvents() const { return FMonitorEvents; }
  void SetMonitorEvents(TCommEventType value);
  TBaudRate BaudRate() const { return FBaudRate; }
  void SetBaudRate(TBaudRate value);
  TParity Parity() const { return FParity; }
  void SetParity(TParity value);
  TStopbits Stopbits() const { return FStopbits; }
  void SetStopbits(TStopbits value);
  TDatabits Databits() const { return FDatabits; }
  void SetDatabits(TDatabits value);
  std::int32_t ReadBufSize() const { return FReadBufSize; }
  void SetReadBufSize(std::int32_t value);
  std::int32_t WriteBufSize() const { return FWriteBufSize; }
  void SetWriteBufSize(std::int32_t value);
  std::int32_t CharsTimeOut() const { return FCharsTimeOut; }
  void SetCharsTimeOut(std::int32_t value);
  TCommOptions Options() const { return FOptions; }
  void SetOptions(TCommOptions value);
  TFlowControl FlowControl() const { return FFlowControl; }
  void SetFlowControl(TFlowControl value);
  TCommEventChars* EventChars() const { return FEventChars.get(); }

  const TNotifyEvent& OnBreak() const { return FOnBreak; }
  void SetOnBreak(TNotifyEvent handler) { FOnBreak = std::move(handler); }
  const TNotifyEvent& OnCTS() const { return FOnCTS; }
  void SetOnCTS(TNotifyEvent handler) { FOnCTS = std::move(handler); }
  const TNotifyEvent& OnDSR() const { return FOnDSR; }
  void SetOnDSR(TNotifyEvent handler) { FOnDSR = std::move(handler); }
  const TNotifyEvent& OnRing() const { return FOnRing; }
  void SetOnRing(TNotifyEvent handler) { FOnRing = std::move(handler); }
  const TNotifyEvent& OnRLSD() const { return FOnRLSD; }
  void SetOnRLSD(TNotifyEvent handler) { FOnRLSD = std::move(handler); }
  const TCommErrorEvent& OnError() const { return FOnError; }
  void SetOnError(TCommErrorEvent handler) { FOnError = std::move(handler); }
  const TCommRxCharEvent& OnRxChar() const { return FOnRxChar; }
  void SetOnRxChar(TCommRxCharEvent handler) { FOnRxChar = std::move(handler); }
  const TNotifyEvent& OnRxFlag() const { return FOnRxFlag; }
  void SetOnRxFlag(TNotifyEvent handler) { FOnRxFlag = std::move(handler); }
  const TNotifyEvent& OnTxEmpty() const { return FOnTxEmpty; }
  void SetOnTxEmpty(TNotifyEvent handler) { FOnTxEmpty = std::move(handler); }

  winapi::HANDLE DeviceHandle;  // INVALID_HANDLE_VALUE while closed
  winapi::DCB LineBlock;        // as last read with GetCommState and edited by ApplyLineSettings
  winapi::COMSTAT LineStatus;   // from the last ClearCommError of HandleCommEvents
  // The records of Read's and Write's requests, each of its own allocation: one whose request
  // was not seen to end goes to Close's TRequestKeeper and is replaced.
  std::unique_ptr<winapi::OVERLAPPED> ReadWait;
  std::unique_ptr<winapi::OVERLAPPED> WriteWait;
  std::string FDeviceName;
  std::unique_ptr<TCommEventThread> EventThread;  // present from Open to Close
  TCommEventType FMonitorEvents;
  winapi::DWORD LineErrors;  // from the last ClearCommError of HandleCommEvents
  TBaudRate FBaudRate;
  TParity FParity;
  TStopbits FStopbits;
  TDatabits FDatabits;
  std::int32_t FReadBufSize;
  std::int32_t FWriteBufSize;
  std::int32_t FCharsTimeOut;
  TCommOptions FOptions;
  std::unique_ptr<TCommEventChars> FEventChars;
  TFlowControl FFlowControl;
  TNotifyEvent FOnBreak;
  TNotifyEvent FOnCTS;
  TNotifyEvent FOnDSR;
  TCommErrorEvent FOnError;
  TNotifyEvent FOnRing;
  TNotifyEvent FOnRLSD;
  TCommRxCharEvent FOnRxChar;
  TNotifyEvent FOnRxFlag;
  TNotifyEvent FOnTxEmpty;

  // Completion events of the two transfer records (manual reset, created by Open, closed by
  // Close), and whether each record's request may still be pending.
  winapi::HANDLE ReadDone;
  winapi::HANDLE WriteDone;
  bool ReadPending;
  bool WritePending;
  // Why each transfer event could not be made; why the last transfer was refused.
  winapi::DWORD ReadDoneError = 0;
  winapi::DWORD WriteDoneError = 0;
  winapi::DWORD FReadError = 0;
  winapi::DWORD FWriteError = 0;

 private:
  // Monitor: the only places that start and stop the event monitor thread. A stopped monitor
  // whose wait was not seen to end goes to `unended`.
  void StartMonitor();
  void StopMonitor(TRequestKeeper& unended);

  void ApplyTimeouts();
  void RefuseWhileOpen() const;
  void CreateTransferEvents();
  void CloseTransferEvents();
  // Aborts a pending transfer with PurgeComm and looks for its end; whether it was seen.
  bool AbortPendingTransfer(winapi::OVERLAPPED& record, winapi::DWORD purgeFlags);
  // Readies a direction's record for its next request; false (with error set) when the
  // direction has no event to make requests with.
  bool PrepareTransfer(winapi::OVERLAPPED& record, winapi::HANDLE done, winapi::DWORD doneError,
                       winapi::DWORD& error);
  // What a WriteFile or ReadFile that has just returned came to: the count done at once, or 0
  // with the request pending or its refusal's code in error.
  std::int32_t TransferOutcome(winapi::BOOL completed, winapi::DWORD count, bool& pending,
                               winapi::DWORD& error);
  // Collects a pending write that has ended; returns whether the write record is free.
  bool CollectEndedWrite();
  // Ends a pending write, dropping what the line has not taken.
  void DropPendingWrite();
  // Ends a pending read; returns whether the read record is free.
  bool FinishPendingRead();
};

// The component with its properties published.
class TComm : public TCustomComm {
 public:
  using TCustomComm::TCustomComm;

  using TCustomComm::BaudRate;
  using TCustomComm::CharsTimeOut;
  using TCustomComm::Databits;
  using TCustomComm::DeviceName;
  using TCustomComm::EventChars;
  using TCustomComm::FlowControl;
  using TCustomComm::MonitorEvents;
  using TCustomComm::OnBreak;
  using TCustomComm::OnCTS;
  using TCustomComm::OnDSR;
  using TCustomComm::OnError;
  using TCustomComm::OnRing;
  using TCustomComm::OnRLSD;
  using TCustomComm::OnRxChar;
  using TCustomComm::OnRxFlag;
  using TCustomComm::OnTxEmpty;
  using TCustomComm::Options;
  using TCustomComm::Parity;
  using TCustomComm::ReadBufSize;
  using TCustomComm::SetBaudRate;
  using TCustomComm::SetCharsTimeOut;
  using TCustomComm::SetDatabits;
  using TCustomComm::SetDeviceName;
  using TCustomComm::SetFlowControl;
  using TCustomComm::SetMonitorEvents;
  using TCustomComm::SetOnBreak;
  using TCustomComm::SetOnCTS;
  using TCustomComm::SetOnDSR;
  using TCustomComm::SetOnError;
  using TCustomComm::SetOnRing;
  using TCustomComm::SetOnRLSD;
  using TCustomComm::SetOnRxChar;
  using TCustomComm::SetOnRxFlag;
  using TCustomComm::SetOnTxEmpty;
  using TCustomComm::SetOptions;
  using TCustomComm::SetParity;
  using TCustomComm::SetReadBufSize;
  using TCustomComm::SetStopbits;
  using TCustomComm::SetWriteBufSize;
  using TCustomComm::Stopbits;
  using TCustomComm::WriteBufSize;
};

}  // namespace comm

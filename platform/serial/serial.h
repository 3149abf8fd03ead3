// The serial device, event and wait services the component stands on.
//
// They have the shape and the names of the Win32 services, because the component is written
// against those. Which implementation answers them is chosen when a program is linked (the
// component links this header only):
//   win32.cpp   - Windows: a pass-through to the real API;
//   posix_*.cpp - Linux and other POSIX systems: termios, our own handle table
//                 (posix_internal.h tells how each service behaves there, and its lock order);
//   fake_*.cpp  - tests: a recording fake that plays a device (see fake.h).
// Every declaration here is our own. The records are laid out exactly as Windows lays them
// out, so the Windows backend can hand them to the system unchanged.
//
// What the component relies on, and so what every backend must do:
//  - Events are manual-reset: once signalled an event stays signalled, for every waiter, until a
//    new request on a record that carries it resets it. Nothing resets an event otherwise, so
//    there is no ResetEvent. CreateEventA with manualReset FALSE is refused (nullptr,
//    ERROR_NOT_SUPPORTED) by the POSIX backend and the fake, as is a name by the POSIX backend.
//  - A wait is a wait for any one of one or two events (WaitForMultipleObjects with waitAll
//    FALSE); the lowest signalled index wins, so the close event, kept first, wins over a batch
//    that completes at the same moment. The POSIX backend and the fake refuse waitAll TRUE
//    (WAIT_FAILED, ERROR_NOT_SUPPORTED) and more than two events (WAIT_FAILED,
//    ERROR_INVALID_PARAMETER). A wait with no time-out never ends on its own.
//  - WaitCommEvent is always given a record; without one the POSIX backend and the fake fail it
//    with ERROR_INVALID_PARAMETER.
//  - Overlapped records: a request that returns FALSE with ERROR_IO_PENDING owns its record (and
//    the mask word of WaitCommEvent) until it has ended; the record's event is reset when the
//    request begins and signalled when it ends. GetOverlappedResult with wait FALSE answers
//    ERROR_IO_INCOMPLETE while it runs; with wait TRUE it returns once the request has ended. A
//    record is handed to a new request only after its old one has ended.
//  - SetCommMask (any mask, 0 too) ends a pending WaitCommEvent with ERROR_OPERATION_ABORTED and
//    mask word 0; that is how the monitor ends its wait before its record goes (cancelling does
//    not work under Wine). CloseHandle on the device ends it the same way. WaitCommEvent with
//    mask 0 fails at once with ERROR_INVALID_PARAMETER.
//  - PurgeComm with PURGE_TXABORT / PURGE_RXABORT ends the pending write / read of the device
//    with ERROR_OPERATION_ABORTED.
//  - The last-error value is kept per thread and read right after the call that failed.
//  - The error codes the component and the detector read are the named ones below:
//    ERROR_IO_PENDING and ERROR_IO_INCOMPLETE steer the transfers and the monitor; the detector
//    sorts a failed opening by ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND (no such port),
//    ERROR_ACCESS_DENIED (busy or denied), ERROR_NOT_SUPPORTED and ERROR_INVALID_FUNCTION (no
//    serial line). Every other code is only handed on, in ECommError's ErrorCode.
// Windows-side files reach <windows.h> through windows_include.h, which reads this header first.
#pragma once

#if defined(INVALID_HANDLE_VALUE) || defined(EV_RXCHAR)
#error "serial/serial.h after <windows.h>: include windows_include.h instead of <windows.h>"
#endif

#include <cstdint>

namespace winapi {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using HANDLE = void*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// A handle value, not a pointer: -1 marks "no device".
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// CreateFileA
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// GetFileType
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

// Last-error values the component and its backends use.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// The device control block. Flag word bits are named below (dcb::...).
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;  // fBinary .. fAbortOnError and the reserved bits 15-31
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};

namespace dcb {
inline constexpr DWORD fBinary = 0x0001;
inline constexpr DWORD fParity = 0x0002;
inline constexpr DWORD fOutxCtsFlow = 0x0004;
inline constexpr DWORD fOutxDsrFlow = 0x0008;
inline constexpr DWORD fDtrControlMask = 0x0030;  // two bits, DTR_CONTROL_*
inline constexpr int fDtrControlShift = 4;
inline constexpr DWORD fDsrSensitivity = 0x0040;
inline constexpr DWORD fTXContinueOnXoff = 0x0080;
inline constexpr DWORD fOutX = 0x0100;
inline constexpr DWORD fInX = 0x0200;
inline constexpr DWORD fErrorChar = 0x0400;
inline constexpr DWORD fNull = 0x0800;
inline constexpr DWORD fRtsControlMask = 0x3000;  // two bits, RTS_CONTROL_*
inline constexpr int fRtsControlShift = 12;
inline constexpr DWORD fAbortOnError = 0x4000;

constexpr DWORD DtrControl(DWORD flags) { return (flags & fDtrControlMask) >> fDtrControlShift; }
constexpr DWORD RtsControl(DWORD flags) { return (flags & fRtsControlMask) >> fRtsControlShift; }
constexpr DWORD WithDtrControl(DWORD flags, DWORD mode) {
  return (flags & ~fDtrControlMask) | ((mode << fDtrControlShift) & fDtrControlMask);
}
constexpr DWORD WithRtsControl(DWORD flags, DWORD mode) {
  return (flags & ~fRtsControlMask) | ((mode << fRtsControlShift) & fRtsControlMask);
}
}  // namespace dcb

inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// Line status from ClearCommError. Flags holds fCtsHold .. fTxim; only the counts are used.
struct COMSTAT {
  DWORD Flags;
  DWORD cbInQue;
  DWORD cbOutQue;
};

// ClearCommError error bits.
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// An overlapped request's record. The platform may write into it until the request has ended.
struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// What a record's Internal holds while its request runs: the value Windows keeps there, so that
// a record reads the same with every backend.
inline constexpr std::uintptr_t kRecordPending = 0x103;
// Whether the record still shows its request running. Read as the system writes it, from outside
// any call: only for a record no other thread of this program writes meanwhile.
inline bool RecordPending(const OVERLAPPED& record) {
  return reinterpret_cast<const volatile std::uintptr_t&>(record.Internal) == kRecordPending;
}

// Comm events (SetCommMask, WaitCommEvent).
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// PurgeComm
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// WaitForMultipleObjects
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Device services.
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);
DWORD GetFileType(HANDLE file);
BOOL CloseHandle(HANDLE object);
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL GetCommState(HANDLE file, DCB* block);
BOOL SetCommState(HANDLE file, DCB* block);
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped);
DWORD GetLastError();

// Event and wait services.
// manualReset must be TRUE and name nullptr; waitAll must be FALSE, count 1 or 2 (see above).
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const char* name);
BOOL SetEvent(HANDLE event);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

}  // namespace winapi

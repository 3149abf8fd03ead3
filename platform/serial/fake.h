// The recording fake of the serial services (target serial_fake), for tests that must see the
// exact calls the component makes.
//
// Every function of serial.h is answered here. Each call is recorded, with its arguments, in
// the order the calls were made (from any thread). The fake plays simple devices: CreateFileA
// opens any name as a new device unless told to fail; GetCommState reports the device's block
// (the chosen one until a SetCommState replaces it); ClearCommError reports the chosen line
// status and errors (the errors once, as a device clears them); transfers complete at once or
// stay pending until the test ends them. Events are real: CreateEventA, SetEvent and
// WaitForMultipleObjects block and wake across threads as on Windows, within what serial.h
// promises (manual-reset events, a wait for any one of them). The last-error value is kept per
// thread.
//
// The fake also notices misuse that Windows does not report but punishes later, and lists it
// in Misuses(): a record handed to a new request while its own request is pending, a pending
// record whose event was changed before the request ended, and a device closed while one of its
// requests is pending.
//
// Handles print as dev1, dev2 ... (devices) and ev1, ev2 ... (events), numbered from Reset().
// Call Reset() before each test.
//
// The fake is three files by job: fake_services.cpp answers the services, fake_calls.cpp keeps the
// call log (Calls, ClearCalls, Call::ToString, HandleName), fake_control.cpp holds the rest of
// what a test sets, ends and looks at.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serial/device_block.h"
#include "serial/serial.h"

namespace winapi::fake {

// The services of serial.h, as the log and the controls name them: a misspelt service does not
// compile.
enum class Service {
  CreateFileA,
  GetFileType,
  CloseHandle,
  SetupComm,
  GetCommState,
  SetCommState,
  SetCommTimeouts,
  SetCommMask,
  WaitCommEvent,
  GetOverlappedResult,
  ClearCommError,
  PurgeComm,
  ReadFile,
  WriteFile,
  GetLastError,
  CreateEventA,
  SetEvent,
  WaitForMultipleObjects,
};

// The service's own name, e.g. "SetCommState"; test output prints services so as well.
std::string_view ServiceName(Service service);
std::ostream& operator<<(std::ostream& out, Service service);

struct Call {
  Service service{};                   // Service::SetCommState
  HANDLE handle = nullptr;             // the first handle argument; nullptr when there is none
  std::vector<std::uint64_t> args;     // the other scalar arguments, in order (see below)
  std::string text;                    // CreateFileA: the file name
  DCB block{};                         // GetCommState: as reported; SetCommState: as passed
  COMMTIMEOUTS timeouts{};             // SetCommTimeouts: as passed
  const OVERLAPPED* record = nullptr;  // the overlapped record of the call, if any
  HANDLE result = nullptr;             // CreateFileA, CreateEventA: the handle returned
  std::thread::id thread;              // the calling thread

  // A readable line, e.g. "SetupComm(dev1, 4096, 2048)".
  std::string ToString() const;
};
// args per call (handles of WaitForMultipleObjects are in args as numbers):
//   CreateFileA        access, share, securityAttributes(0/1), disposition, flags, template(0/1)
//   GetFileType        -             CloseHandle      -
//   SetupComm          inQueue, outQueue
//   GetCommState       -             SetCommState     -   (see block)
//   SetCommTimeouts    -   (see timeouts)
//   SetCommMask        mask          PurgeComm        flags
//   WaitCommEvent      -   (see record)
//   GetOverlappedResult wait
//   ClearCommError     -
//   ReadFile/WriteFile count, and the record's hEvent as a number
//   GetLastError       the value returned
//   CreateEventA       manualReset, initialState
//   SetEvent           -
//   WaitForMultipleObjects  count, waitAll, milliseconds, then the handles

// Back to the start: no calls, devices or events; every choice below back to its default.
void Reset();

// The calls made since Reset() or ClearCalls(), in order.
std::vector<Call> Calls();
void ClearCalls();
// What went wrong that Windows would not report at once (see above); empty when nothing did.
std::vector<std::string> Misuses();

// The next calls of `service` fail: they return their failure value (FALSE, INVALID_HANDLE_VALUE,
// FILE_TYPE_UNKNOWN, WAIT_FAILED, nullptr) and leave `lastError` as the last-error value.
// `times` < 0: every call from now on. A WaitCommEvent told to fail fails at once.
void FailCall(Service service, DWORD lastError, int times = -1);

// Fault injection by position: the n-th call from now on (1: the very next) fails as FailCall
// makes it fail, with `lastError`, and the calls before and after it do what they would. Calls
// are counted across every service and thread, except GetLastError (which cannot fail) and the
// services in `uncounted` (calls whose number depends on time, such as the status queries of a
// wait that spins). n = 0 turns the counting off. Reset() turns it off as well.
void FailNthCall(std::uint64_t n, DWORD lastError, std::vector<Service> uncounted = {});
// The calls counted since FailNthCall, the failing one and those after it included: a sweep
// knows it has gone one past the last call when the count stays below its n.
std::uint64_t CountedCalls();
// The call the count failed, as the log has it; nothing while none has.
std::optional<Call> NthCallFailed();

// From now on a call of `service` made on another thread than the caller's waits, before it is
// recorded or does anything, until ReleaseCalls: a test stops a worker at a chosen point.
void HoldCalls(Service service);
void ReleaseCalls();
// How many calls wait at the hold now: a test knows a worker has reached it.
std::size_t HeldCalls();

// What GetFileType answers for devices (FILE_TYPE_CHAR by default).
void SetFileType(DWORD type);
// The block GetCommState reports for devices opened from now on, and for the open ones.
void SetDeviceBlock(const DCB& block);
// The block a device reports by default: the one the POSIX backend starts from as well.
using winapi::DefaultDeviceBlock;
// What ClearCommError reports from now on. `errors` is reported once, then cleared.
void SetLineStatus(DWORD errors, const COMSTAT& status);

// From now on `hook` runs at the start of every ClearCommError, on the calling thread and before
// the query reads the line status (empty: nothing runs). It may call the functions of this
// header, e.g. Receive: a test places an arrival between two status queries of the component.
void BeforeStatusQuery(std::function<void()> hook);

// Transfers either complete at once (the default: a write takes every byte, a read takes what
// Receive() queued, up to its count) or stay pending (ERROR_IO_PENDING) until CompleteWrite /
// CompleteRead, a PurgeComm abort (ended with ERROR_OPERATION_ABORTED), or CloseHandle. Stuck
// ones are pending as well but ended by neither the abort nor the closing of their device, as
// with a driver whose adapter was pulled out: only CompleteWrite / CompleteRead or Unblock end
// them, also after the device has gone.
enum class Transfer { AtOnce, Pending, Stuck };
void SetWriteMode(Transfer mode);
void SetReadMode(Transfer mode);
// Bytes arriving on the line: queued for reads, counted in cbInQue. With SeparateLines, on the
// line of `device` (default: the newest open one).
void Receive(std::string_view bytes, HANDLE device = nullptr);
// Ends the oldest pending write (all bytes written) / read (given these bytes, at most its
// count). Returns false when none was pending.
bool CompleteWrite();
bool CompleteRead(std::string_view bytes);

// Ends the pending WaitCommEvent of the device (default: the newest open one) with `mask`.
// When no wait is pending the mask is kept and the next WaitCommEvent completes at once with it.
// A pending wait also ends when SetCommMask is called (with mask 0 and ERROR_OPERATION_ABORTED).
void CompleteCommEvent(DWORD mask, HANDLE device = nullptr);
// Whether a WaitCommEvent is pending on the device (default: the newest open one).
bool CommEventPending(HANDLE device = nullptr);
// Signals the event of the device's pending WaitCommEvent record while the wait goes on, as a
// driver that signals early would. Returns false when no wait was pending.
bool SignalCommEventEarly(HANDLE device = nullptr);

// Sets this thread's last-error value as any system call would: a test stands in for a call
// made between a failure and the reading of its reason. Takes no lock and records nothing, so
// it may be called from anywhere, an allocation hook included.
void SetLastError(DWORD error);

// Whether `handle` is a device or event the fake holds open now.
bool IsOpenHandle(HANDLE handle);
// Every device and event the fake holds open now, by name ("dev1", "ev3"): after a run that
// closed everything it opened, none.
std::vector<std::string> OpenHandles();

// Devices that answer: from now on the bytes of each WriteFile that completes are handed to
// `answer` with the device and the name it was opened by (on the writing thread, the fake's lock
// let go of), and what it returns arrives on that device's line. Empty: nothing answers.
using Answer =
    std::function<std::string(HANDLE device, std::string_view fileName, std::string_view written)>;
void AnswerWrites(Answer answer);

// From now on (until Reset) every device has a receive queue of its own, as separate ports
// have: Receive and answers go to one device, and its status and reads count only its bytes. By
// default all devices share one queue.
void SeparateLines();

// A way out of a hang for a test that has seen one: ends every pending request (with
// ERROR_OPERATION_ABORTED) and signals every event, so that every wait returns once.
void Unblock();
// The name of a handle as it appears in the log ("dev1", "ev2", "INVALID", "null").
std::string HandleName(HANDLE handle);

}  // namespace winapi::fake

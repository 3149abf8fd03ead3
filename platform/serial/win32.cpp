// Windows: the services of serial.h passed straight through to the system.
//
// After windows_include.h this file names our records only through the winapi:: types, never
// through the constants <windows.h> defines macros over (see there).
#include <cstddef>
#include <type_traits>

#include "serial/serial.h"
#include "windows_include.h"

// Our records are handed to the system as they are, so they must be laid out as its own.
#define CORVANE_SAME_MEMBER(ours, theirs, member)                     \
  static_assert(offsetof(ours, member) == offsetof(theirs, member) && \
                    sizeof(ours::member) == sizeof(theirs::member),   \
                #ours "::" #member " differs from the system's record")

// Widths are enough here because scalars passed by value convert implicitly. It is the DWORD
// pointers that need equal size, since Sys() only relabels the caller's word and the system then
// writes the full width into it.
static_assert(sizeof(winapi::DWORD) == sizeof(::DWORD) && sizeof(winapi::BOOL) == sizeof(::BOOL));
// Handles need the very same type, not just the same width: no Sys() overload exists for them, and
// WaitForMultipleObjects passes a whole array of them on without a cast.
static_assert(std::is_same_v<winapi::HANDLE, ::HANDLE>);

// 28 bytes: three DWORDs (12), three WORDs (6), eight single-byte members (8) and a last WORD (2),
// with no padding. Flags is missing from the member checks because the system's record has bit
// fields there, and offsetof cannot name those.
static_assert(sizeof(winapi::DCB) == sizeof(::DCB) && sizeof(::DCB) == 28);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, DCBlength);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, BaudRate);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, wReserved);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, XonLim);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, XoffLim);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, ByteSize);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, Parity);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, StopBits);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, XonChar);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, XoffChar);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, ErrorChar);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, EofChar);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, EvtChar);
CORVANE_SAME_MEMBER(winapi::DCB, ::DCB, wReserved1);
// The flag word: the system's bit fields fBinary .. fDummy2 fill the 32 bits after BaudRate.
static_assert(offsetof(winapi::DCB, Flags) == offsetof(::DCB, BaudRate) + sizeof(::DWORD) &&
              offsetof(::DCB, wReserved) == offsetof(::DCB, BaudRate) + 2 * sizeof(::DWORD));

// Flags again faces bit fields and gets no member check. The two counts at offsets 4 and 8 in a
// record of 12 bytes leave exactly the first word for it.
static_assert(sizeof(winapi::COMSTAT) == sizeof(::COMSTAT) && sizeof(::COMSTAT) == 12);
CORVANE_SAME_MEMBER(winapi::COMSTAT, ::COMSTAT, cbInQue);
CORVANE_SAME_MEMBER(winapi::COMSTAT, ::COMSTAT, cbOutQue);

static_assert(sizeof(winapi::COMMTIMEOUTS) == sizeof(::COMMTIMEOUTS) &&
              sizeof(::COMMTIMEOUTS) == 20);
// All five members are DWORDs, so two of them swapped would still pass the size check; only the
// offsets catch that.
CORVANE_SAME_MEMBER(winapi::COMMTIMEOUTS, ::COMMTIMEOUTS, ReadIntervalTimeout);
CORVANE_SAME_MEMBER(winapi::COMMTIMEOUTS, ::COMMTIMEOUTS, ReadTotalTimeoutMultiplier);
CORVANE_SAME_MEMBER(winapi::COMMTIMEOUTS, ::COMMTIMEOUTS, ReadTotalTimeoutConstant);
CORVANE_SAME_MEMBER(winapi::COMMTIMEOUTS, ::COMMTIMEOUTS, WriteTotalTimeoutMultiplier);
CORVANE_SAME_MEMBER(winapi::COMMTIMEOUTS, ::COMMTIMEOUTS, WriteTotalTimeoutConstant);

// No fixed size is given because the record holds pointer-sized members: it takes 20 bytes in a
// 32-bit build and 32 in a 64-bit one.
static_assert(sizeof(winapi::OVERLAPPED) == sizeof(::OVERLAPPED));
CORVANE_SAME_MEMBER(winapi::OVERLAPPED, ::OVERLAPPED, Internal);
CORVANE_SAME_MEMBER(winapi::OVERLAPPED, ::OVERLAPPED, InternalHigh);
CORVANE_SAME_MEMBER(winapi::OVERLAPPED, ::OVERLAPPED, Offset);
CORVANE_SAME_MEMBER(winapi::OVERLAPPED, ::OVERLAPPED, OffsetHigh);
CORVANE_SAME_MEMBER(winapi::OVERLAPPED, ::OVERLAPPED, hEvent);

#undef CORVANE_SAME_MEMBER

namespace {

// Our DWORD is a 32-bit unsigned int, the system's an unsigned long of the same width.
::DWORD* Sys(winapi::DWORD* value) { return reinterpret_cast<::DWORD*>(value); }
::DCB* Sys(winapi::DCB* block) { return reinterpret_cast<::DCB*>(block); }
::COMSTAT* Sys(winapi::COMSTAT* status) { return reinterpret_cast<::COMSTAT*>(status); }
::COMMTIMEOUTS* Sys(winapi::COMMTIMEOUTS* t) { return reinterpret_cast<::COMMTIMEOUTS*>(t); }
::OVERLAPPED* Sys(winapi::OVERLAPPED* record) { return reinterpret_cast<::OVERLAPPED*>(record); }

// How long a read of bytes that are already waiting may take to complete once it was reported
// pending.
constexpr ::DWORD kReadOfWaitingBytesMs = 100;

// Wine reports a read as pending whenever a read interval time-out is set, even when the bytes
// it asks for are already waiting, and completes it a moment later; aborting it then (as the
// component's Close does with a pending read) would lose those bytes. Such a read is given that
// moment here; a read that really waits for bytes still answers pending at once. Telling the two
// apart takes a status query, which also clears the device's error flags.
::BOOL CompleteReadOfWaitingBytes(::HANDLE file, ::DWORD toRead, winapi::DWORD* read,
                                  winapi::OVERLAPPED& record) {
  const ::HANDLE done = record.hEvent;
  if (::WaitForSingleObject(done, 0) != WAIT_OBJECT_0) {
    ::DWORD errors = 0;
    ::COMSTAT status{};
    if (!::ClearCommError(file, &errors, &status) || status.cbInQue < toRead ||
        ::WaitForSingleObject(done, kReadOfWaitingBytesMs) != WAIT_OBJECT_0) {
      ::SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  }
  ::DWORD transferred = 0;
  const ::BOOL ended = ::GetOverlappedResult(file, Sys(&record), &transferred, FALSE);
  if (read != nullptr) *read = transferred;
  return ended;
}

}  // namespace

namespace winapi {

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  // The leading :: matters in every function below: without it the name would resolve to the
  // winapi function itself, which would call itself without end. The cast is needed because C++
  // does not convert void* to a typed pointer implicitly.
  return ::CreateFileA(fileName, desiredAccess, shareMode,
                       static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), creationDisposition,
                       flagsAndAttributes, templateFile);
}

DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }

BOOL CloseHandle(HANDLE object) { return ::CloseHandle(object); }

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  return ::SetupComm(file, inQueue, outQueue);
}

// The system fills the caller's record in place; nothing is copied back afterwards, so the layout
// checks above are all that puts each value into the right member.
BOOL GetCommState(HANDLE file, DCB* block) { return ::GetCommState(file, Sys(block)); }

BOOL SetCommState(HANDLE file, DCB* block) { return ::SetCommState(file, Sys(block)); }

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(file, Sys(timeouts));
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) { return ::SetCommMask(file, eventMask); }

BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  // Both pointers must lead to the caller's own storage. A pending request writes the mask word
  // after this function has returned, so a local ::DWORD copied back here would be gone by then.
  return ::WaitCommEvent(file, Sys(eventMask), Sys(overlapped));
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  return ::GetOverlappedResult(file, Sys(overlapped), Sys(transferred), wait);
}

BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  // Sys() turns a null pointer into a null pointer, so an argument left out by the caller arrives
  // as left out.
  return ::ClearCommError(file, Sys(errors), Sys(status));
}

BOOL PurgeComm(HANDLE file, DWORD flags) { return ::PurgeComm(file, flags); }

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  if (::ReadFile(file, buffer, toRead, Sys(read), Sys(overlapped))) return TRUE;
  if (::GetLastError() != ERROR_IO_PENDING || overlapped == nullptr ||
      overlapped->hEvent == nullptr)
    return FALSE;
  return CompleteReadOfWaitingBytes(file, toRead, read, *overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped) {
  return ::WriteFile(file, buffer, toWrite, Sys(written), Sys(overlapped));
}

// This works because each wrapper returns straight from its system call: a further call placed
// after it could overwrite the thread's error value before the caller reads it.
DWORD GetLastError() { return ::GetLastError(); }

// No argument is checked here: manualReset FALSE or a name goes through to Windows, where the
// other backends refuse it as serial.h tells. Failure gives nullptr, unlike CreateFileA, which
// gives INVALID_HANDLE_VALUE.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const char* name) {
  return ::CreateEventA(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), manualReset,
                        initialState, name);
}

BOOL SetEvent(HANDLE event) { return ::SetEvent(event); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  // The result needs no mapping, as our WAIT_ constants carry the system's values: with two
  // handles, 0 means the first was signalled and 1 the second.
  return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

}  // namespace winapi

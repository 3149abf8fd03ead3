// The recording fake of the serial services; see fake.h.
#include "serial/fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace winapi {
namespace {

using Clock = std::chrono::steady_clock;

// Marks a record whose request has not ended (the value Windows keeps there meanwhile).
constexpr std::uintptr_t kPendingStatus = 0x103;
// Handle values are made up: base plus a counter that starts at 1. The first device is 0x1001 and
// the first event 0x2001, and HandleName turns these back into "dev1" and "ev1". With a range of
// 0x1000 that works for up to 4095 handles of each kind between two calls of Reset.
constexpr std::uintptr_t kFirstDevice = 0x1000;
constexpr std::uintptr_t kFirstEvent = 0x2000;
constexpr std::uintptr_t kHandleRange = 0x1000;

enum class Kind { Read, Write, CommEvent };

// One overlapped request that has not ended. It holds the caller's own pointers, so the record,
// and the buffer or mask where there is one, must stay alive until the request is completed or
// aborted.
struct Request {
  Kind kind;
  HANDLE device;
  OVERLAPPED* record;
  HANDLE eventAtStart;  // the record's event when the request began
  void* buffer;         // Read
  DWORD count;          // Read, Write
  DWORD* mask;          // CommEvent
};

// What is kept per open handle. commMask starts at 0, so WaitCommEvent fails on a new device until
// SetCommMask has asked for some event.
struct Device {
  DCB block;
  DWORD commMask = 0;
  DWORD keptEvents = 0;  // events that came while no wait was pending
};

// An event with manualReset stays signalled until it is reset. Without it, the wait that the event
// satisfies takes the signal away again.
struct Event {
  bool manualReset;
  bool signalled;
};

// A failure ordered through FailCall: the last-error value to set and how many more calls it hits.
struct Failure {
  DWORD lastError;
  int times;  // < 0: always
};

// Everything the fake knows, guarded by mutex. Line errors, status, received bytes and transfer
// modes exist once for the whole fake, not per device, so with two devices open a purge or a read
// on one also changes what the other sees.
struct State {
  std::mutex mutex;
  std::condition_variable changed;       // an event was signalled or a request ended
  std::condition_variable_any released;  // the held calls may go on
  std::string held;                      // the name of the calls that wait, if any
  std::thread::id holder;                // whose own calls do not
  std::vector<fake::Call> calls;
  std::vector<std::string> misuses;
  std::map<HANDLE, Device> devices;
  std::map<HANDLE, Event> events;
  std::vector<Request> pending;  // oldest first
  // The transparent comparison lets Fails look a call up by string_view without building a string.
  std::map<std::string, Failure, std::less<>> failures;
  // The device the test functions mean when they are given a null handle. Null again once that
  // device is closed, even if older ones are still open.
  HANDLE newestDevice = nullptr;
  std::uintptr_t nextDevice = 1;
  std::uintptr_t nextEvent = 1;
  DWORD fileType = FILE_TYPE_CHAR;
  DCB block = fake::DefaultDeviceBlock();
  DWORD errors = 0;
  COMSTAT status{};
  std::string received;
  fake::Transfer writeMode = fake::Transfer::AtOnce;
  fake::Transfer readMode = fake::Transfer::AtOnce;
  std::function<void()> beforeStatusQuery;
};

// Built on first use, so the fake also works when it is called while other static objects are
// being initialised.
State& S() {
  static State state;
  return state;
}

// One value per thread, as on Windows: a failure on a worker thread is not visible to GetLastError
// on the main thread.
thread_local DWORD lastError = ERROR_SUCCESS;

using Lock = std::unique_lock<std::mutex>;

// Called with s.mutex held, which a held call lets go of while it waits.
fake::Call& Record(State& s, std::string_view name, HANDLE handle,
                   std::vector<std::uint64_t> args = {}) {
  const auto isHeld = [&] { return s.held == name && std::this_thread::get_id() != s.holder; };
  // Waits before the call is logged, so a held call is missing from the log until it is released,
  // and it sees the state of that later moment. The waiting uses s.mutex directly because the
  // caller's Lock already owns it.
  if (isHeld()) s.released.wait(s.mutex, [&] { return !isHeld(); });
  fake::Call call;
  call.name = name;
  call.handle = handle;
  call.args = std::move(args);
  call.thread = std::this_thread::get_id();
  s.calls.push_back(std::move(call));
  // The reference points into a vector: it is good only until the next Record or ClearCalls, so
  // callers must be done with it before they let go of the mutex.
  return s.calls.back();
}

// Whether the next call of `name` is told to fail; sets the last-error value when it is.
bool Fails(State& s, std::string_view name) {
  auto it = s.failures.find(name);
  if (it == s.failures.end()) return false;
  lastError = it->second.lastError;
  // Counts down and drops the entry at 0: with times 2 the first call leaves 1, the second erases
  // it, the third succeeds. A negative count is never touched and so fails for good.
  if (it->second.times > 0 && --it->second.times == 0) s.failures.erase(it);
  return true;
}

// Lets a service set the last-error value and return FALSE in one statement.
BOOL Fail(DWORD error) {
  lastError = error;
  return FALSE;
}

// The pointer is into the map and stays good until this device is erased, whatever happens to the
// others.
Device* FindDevice(State& s, HANDLE handle) {
  auto it = s.devices.find(handle);
  return it == s.devices.end() ? nullptr : &it->second;
}

// May still return null, when no handle is given and the newest device has been closed.
HANDLE DefaultDevice(State& s, HANDLE handle) {
  return handle != nullptr ? handle : s.newestDevice;
}

// A handle that is not an open event, null included, is ignored, so a record without an event
// needs no special case. All waiters are woken because each waits for its own set of handles; for
// an auto-reset event the first one to get the mutex takes the signal and the rest wait on.
void SetEventLocked(State& s, HANDLE event) {
  auto it = s.events.find(event);
  if (it == s.events.end()) return;
  it->second.signalled = true;
  s.changed.notify_all();
}

void ResetEventLocked(State& s, HANDLE event) {
  auto it = s.events.find(event);
  if (it != s.events.end()) it->second.signalled = false;
}

// A request that ends at once: the record gets its result and its event is signalled.
void EndAtOnce(State& s, OVERLAPPED* record, DWORD done) {
  if (record == nullptr) return;
  record->Internal = 0;
  record->InternalHigh = done;
  SetEventLocked(s, record->hEvent);
}

// A request that stays pending. Its record must not be handed to a new request meanwhile.
void BeginPending(State& s, const Request& request) {
  request.record->Internal = kPendingStatus;
  request.record->InternalHigh = 0;
  s.pending.push_back(request);
  // The caller returns FALSE after this; the last-error value is what tells a started request from
  // a failed one.
  lastError = ERROR_IO_PENDING;
}

// Starting a request: the record's event is reset, as Windows does; a record still in use by
// a pending request is misuse (the old request is then forgotten).
void BeginRequest(State& s, std::string_view name, OVERLAPPED* record) {
  if (record == nullptr) return;
  auto it = std::find_if(s.pending.begin(), s.pending.end(),
                         [&](const Request& r) { return r.record == record; });
  if (it != s.pending.end()) {
    s.misuses.push_back(std::string(name) + ": record of a pending request handed to a new one");
    s.pending.erase(it);
  }
  // Runs before the failure and handle checks of the calling service, so even a request that then
  // fails leaves the event reset.
  ResetEventLocked(s, record->hEvent);
}

// Takes a request off the list and writes its outcome into its record, where GetOverlappedResult
// finds it: error 0 for success, and the byte count. Erasing invalidates iterators, so callers
// must search again afterwards.
void EndPending(State& s, std::vector<Request>::iterator it, DWORD error, DWORD done) {
  // A copy, since erasing destroys the element.
  const Request request = *it;
  s.pending.erase(it);
  // The event handle noted at the start shows whether the caller rewrote the record while the
  // request was still using it. The event signalled below is the one the record names now.
  if (request.record->hEvent != request.eventAtStart) {
    s.misuses.push_back("record of a pending request changed before it ended");
  }
  request.record->Internal = error;
  request.record->InternalHigh = done;
  SetEventLocked(s, request.record->hEvent);
  // Needed besides the notification in SetEventLocked, which is skipped when the record has no
  // open event: GetOverlappedResult waits for the request to leave the list, not for an event.
  s.changed.notify_all();
}

// Finds the oldest match, since requests are appended at the end. A null device matches every
// device.
std::vector<Request>::iterator FindPending(State& s, Kind kind, HANDLE device) {
  return std::find_if(s.pending.begin(), s.pending.end(), [&](const Request& r) {
    return r.kind == kind && (device == nullptr || r.device == device);
  });
}

// Ends all requests of one kind on a device as aborted with 0 bytes. The search starts over each
// round because EndPending erases from the vector.
void AbortPending(State& s, Kind kind, HANDLE device) {
  for (auto it = FindPending(s, kind, device); it != s.pending.end();
       it = FindPending(s, kind, device)) {
    // Only a comm event wait has a mask; its caller then reads 0, no event.
    if (it->mask != nullptr) *it->mask = 0;
    EndPending(s, it, ERROR_OPERATION_ABORTED, 0);
  }
}

std::string Hex(std::uint64_t value) {
  // Room enough for the longest result: "0x", 16 digits and the terminating zero make 19
  // characters.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The control interface

namespace fake {

// Holds the same values as DefaultDeviceBlock in device_block.h, written out a second time, so a
// change there does not reach the fake. Fields not set here are 0.
DCB DefaultDeviceBlock() {
  DCB block{};
  block.DCBlength = sizeof(DCB);
  block.BaudRate = 9600;
  block.Flags = dcb::fBinary;
  block.Flags = dcb::WithDtrControl(block.Flags, DTR_CONTROL_ENABLE);
  block.Flags = dcb::WithRtsControl(block.Flags, RTS_CONTROL_ENABLE);
  block.XonLim = 2048;
  block.XoffLim = 512;
  block.ByteSize = 8;
  block.Parity = NOPARITY;
  block.StopBits = ONESTOPBIT;
  block.XonChar = 17;
  block.XoffChar = 19;
  return block;
}

// Returns the fake to its starting state, for use between tests. Pending requests are dropped
// without a result in their records, and handle numbers start again at 1, so an old handle may
// name a new object. End worker threads first: a call released here would still be logged, in the
// new log.
void Reset() {
  State& s = S();
  Lock lock(s.mutex);
  s.calls.clear();
  s.misuses.clear();
  s.devices.clear();
  s.events.clear();
  s.pending.clear();
  s.failures.clear();
  s.newestDevice = nullptr;
  s.nextDevice = 1;
  s.nextEvent = 1;
  s.fileType = FILE_TYPE_CHAR;
  s.block = DefaultDeviceBlock();
  s.errors = 0;
  s.status = COMSTAT{};
  s.received.clear();
  s.writeMode = Transfer::AtOnce;
  s.readMode = Transfer::AtOnce;
  s.held.clear();
  s.released.notify_all();
  s.beforeStatusQuery = nullptr;
  // Reaches only the calling thread's value; other threads keep theirs.
  lastError = ERROR_SUCCESS;
}

// Returns a copy, so the caller can go through it while other threads keep recording.
std::vector<Call> Calls() {
  State& s = S();
  Lock lock(s.mutex);
  return s.calls;
}

void ClearCalls() {
  State& s = S();
  Lock lock(s.mutex);
  s.calls.clear();
}

std::vector<std::string> Misuses() {
  State& s = S();
  Lock lock(s.mutex);
  return s.misuses;
}

// Replaces a failure already set for that name. With times 0 nothing changes, and an earlier order
// stays in force.
void FailCall(std::string_view name, DWORD error, int times) {
  State& s = S();
  Lock lock(s.mutex);
  if (times == 0) return;
  s.failures[std::string(name)] = Failure{error, times};
}

// Holds one name at a time. The calling thread is exempt, so a test can make the same call itself
// without blocking.
void HoldCalls(std::string_view name) {
  State& s = S();
  Lock lock(s.mutex);
  s.held = name;
  s.holder = std::this_thread::get_id();
  // A new name replaces the old one, so threads held under the old name must wake and go on.
  s.released.notify_all();
}

void ReleaseCalls() {
  State& s = S();
  Lock lock(s.mutex);
  s.held.clear();
  s.released.notify_all();
}

void SetFileType(DWORD type) {
  State& s = S();
  Lock lock(s.mutex);
  s.fileType = type;
}

// Applies to the devices already open and, through s.block, to those opened later.
void SetDeviceBlock(const DCB& block) {
  State& s = S();
  Lock lock(s.mutex);
  s.block = block;
  for (auto& [handle, device] : s.devices) device.block = block;
}

// Replaces the whole status, including the cbInQue that Receive adds to. Set the status first and
// receive afterwards if the count is to match the bytes.
void SetLineStatus(DWORD errors, const COMSTAT& status) {
  State& s = S();
  Lock lock(s.mutex);
  s.errors = errors;
  s.status = status;
}

// Sets the value of the calling thread only, so it must be called on the thread that will ask for
// it.
void SetLastError(DWORD error) { lastError = error; }

void BeforeStatusQuery(std::function<void()> hook) {
  State& s = S();
  Lock lock(s.mutex);
  s.beforeStatusQuery = std::move(hook);
}

// Affects only writes started from now on; one already pending stays so until it is completed or
// aborted.
void SetWriteMode(Transfer mode) {
  State& s = S();
  Lock lock(s.mutex);
  s.writeMode = mode;
}

void SetReadMode(Transfer mode) {
  State& s = S();
  Lock lock(s.mutex);
  s.readMode = mode;
}

// Puts bytes in the queue that an immediate ReadFile takes from. It neither completes a pending
// read nor reports an event; CompleteRead and CompleteCommEvent do that.
void Receive(std::string_view bytes) {
  State& s = S();
  Lock lock(s.mutex);
  s.received.append(bytes);
  s.status.cbInQue += static_cast<DWORD>(bytes.size());
}

// Ends the oldest pending write of any device as fully written. Returns false if there is none.
bool CompleteWrite() {
  State& s = S();
  Lock lock(s.mutex);
  auto it = FindPending(s, Kind::Write, nullptr);
  if (it == s.pending.end()) return false;
  EndPending(s, it, ERROR_SUCCESS, it->count);
  return true;
}

// Ends the oldest pending read of any device with these bytes, bypassing the receive queue and its
// count.
bool CompleteRead(std::string_view bytes) {
  State& s = S();
  Lock lock(s.mutex);
  auto it = FindPending(s, Kind::Read, nullptr);
  if (it == s.pending.end()) return false;
  // Never more than the read asked for: 10 bytes for a read of 4 deliver the first 4, and the
  // other 6 are dropped.
  const auto done = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), it->count));
  if (done > 0) std::memcpy(it->buffer, bytes.data(), done);
  EndPending(s, it, ERROR_SUCCESS, done);
  return true;
}

// Reports events to the device's pending wait or, without one, keeps them for its next
// WaitCommEvent. The mask is passed on as given, without comparing it with the device's commMask.
void CompleteCommEvent(DWORD mask, HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  device = DefaultDevice(s, device);
  auto it = FindPending(s, Kind::CommEvent, device);
  if (it != s.pending.end()) {
    *it->mask = mask;
    EndPending(s, it, ERROR_SUCCESS, 0);
  } else if (Device* d = FindDevice(s, device)) {
    // Events kept one after another merge into a single mask, which the next wait returns as a
    // whole.
    d->keptEvents |= mask;
  }
}

bool CommEventPending(HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  return FindPending(s, Kind::CommEvent, DefaultDevice(s, device)) != s.pending.end();
}

bool IsOpenHandle(HANDLE handle) {
  State& s = S();
  Lock lock(s.mutex);
  return s.devices.count(handle) != 0 || s.events.count(handle) != 0;
}

// Gives handles names that do not depend on their values, for readable logs: 0x1003 becomes
// "dev3", 0x2002 "ev2". A name says nothing about whether the handle is still open.
std::string HandleName(HANDLE handle) {
  if (handle == nullptr) return "null";
  if (handle == INVALID_HANDLE_VALUE) return "INVALID";
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value >= kFirstDevice && value < kFirstDevice + kHandleRange) {
    return "dev" + std::to_string(value - kFirstDevice);
  }
  if (value >= kFirstEvent && value < kFirstEvent + kHandleRange) {
    return "ev" + std::to_string(value - kFirstEvent);
  }
  return Hex(value);
}

// Writes a call as one line of text for comparing logs. A wait for any of two events for 500 ms
// gives "WaitForMultipleObjects([ev1 ev2], any, 500)", and a 16-byte read gives "ReadFile(dev1,
// 16, event=ev2)". The bytes of a WriteFile are not shown; they are in text.
std::string Call::ToString() const {
  std::string line = name + "(";
  auto add = [&line](const std::string& part) {
    if (line.back() != '(') line += ", ";
    line += part;
  };
  if (name == "CreateFileA") {
    add("\"" + text + "\"");
  } else if (handle != nullptr || name != "GetLastError") {
    // These three calls have no handle of their own to show: one creates it, one carries its
    // handles in args, one takes none.
    if (name != "CreateEventA" && name != "WaitForMultipleObjects" && name != "GetLastError") {
      add(HandleName(handle));
    }
  }
  if (name == "WaitForMultipleObjects" && args.size() >= 3) {
    std::string handles;
    // The arguments are count, wait-all flag and timeout, followed by the handles from index 3 on,
    // as WaitForMultipleObjects records them.
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (!handles.empty()) handles += " ";
      handles += HandleName(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(args[i])));
    }
    add("[" + handles + "]");
    add(args[1] ? "all" : "any");
    add(args[2] == INFINITE ? "INFINITE" : std::to_string(args[2]));
  } else if (name == "ReadFile" || name == "WriteFile") {
    add(std::to_string(args.at(0)));
    add("event=" + HandleName(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(args.at(1)))));
  } else if (name == "PurgeComm" || name == "SetCommMask" || name == "CreateFileA") {
    for (std::uint64_t arg : args) add(Hex(arg));
  } else {
    for (std::uint64_t arg : args) add(std::to_string(arg));
  }
  if (name == "GetCommState" || name == "SetCommState") {
    add("BaudRate=" + std::to_string(block.BaudRate) + " Flags=" + Hex(block.Flags) +
        " ByteSize=" + std::to_string(block.ByteSize) + " Parity=" + std::to_string(block.Parity) +
        " StopBits=" + std::to_string(block.StopBits) + " XonLim=" + std::to_string(block.XonLim) +
        " XoffLim=" + std::to_string(block.XoffLim) + " XonChar=" + std::to_string(block.XonChar) +
        " XoffChar=" + std::to_string(block.XoffChar));
  } else if (name == "SetCommTimeouts") {
    add("ReadInterval=" + std::to_string(timeouts.ReadIntervalTimeout) +
        " ReadMultiplier=" + std::to_string(timeouts.ReadTotalTimeoutMultiplier) +
        " ReadConstant=" + std::to_string(timeouts.ReadTotalTimeoutConstant) +
        " WriteMultiplier=" + std::to_string(timeouts.WriteTotalTimeoutMultiplier) +
        " WriteConstant=" + std::to_string(timeouts.WriteTotalTimeoutConstant));
  }
  line += ")";
  if (result != nullptr) line += " -> " + HandleName(result);
  return line;
}

}  // namespace fake

// ---------------------------------------------------------------------------------------------
// Device services

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "CreateFileA", nullptr,
                            {desiredAccess, shareMode, securityAttributes != nullptr,
                             creationDisposition, flagsAndAttributes, templateFile != nullptr});
  call.text = fileName != nullptr ? fileName : "";
  if (Fails(s, "CreateFileA")) {
    call.result = INVALID_HANDLE_VALUE;
    return INVALID_HANDLE_VALUE;
  }
  const auto handle = reinterpret_cast<HANDLE>(kFirstDevice + s.nextDevice++);
  // Each device starts with its own copy of the current block, which SetCommState then changes for
  // that device alone.
  s.devices[handle] = Device{s.block};
  s.newestDevice = handle;
  call.result = handle;
  return handle;
}

DWORD GetFileType(HANDLE file) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "GetFileType", file);
  if (Fails(s, "GetFileType")) return FILE_TYPE_UNKNOWN;
  if (FindDevice(s, file) == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return FILE_TYPE_UNKNOWN;
  }
  return s.fileType;
}

BOOL CloseHandle(HANDLE object) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "CloseHandle", object);
  // An ordered failure leaves the handle open and its requests untouched.
  if (Fails(s, "CloseHandle")) return FALSE;
  if (s.events.erase(object) != 0) {
    s.changed.notify_all();  // a wait on it now fails
    return TRUE;
  }
  if (FindDevice(s, object) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Windows ends the device's requests when it is closed; the records may already be gone.
  const bool busy = std::any_of(s.pending.begin(), s.pending.end(),
                                [&](const Request& r) { return r.device == object; });
  if (busy) s.misuses.push_back("CloseHandle: device closed while a request was pending");
  AbortPending(s, Kind::Read, object);
  AbortPending(s, Kind::Write, object);
  AbortPending(s, Kind::CommEvent, object);
  s.devices.erase(object);
  // The next older device does not take over: test functions called without a handle find no
  // newest device until another one is opened.
  if (s.newestDevice == object) s.newestDevice = nullptr;
  return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "SetupComm", file, {inQueue, outQueue});
  if (Fails(s, "SetupComm")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL GetCommState(HANDLE file, DCB* block) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "GetCommState", file);
  if (Fails(s, "GetCommState")) return FALSE;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  *block = device->block;
  call.block = device->block;
  return TRUE;
}

BOOL SetCommState(HANDLE file, DCB* block) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "SetCommState", file);
  // Logged before the checks, so the log shows the block the caller tried to set even when the
  // call fails.
  call.block = *block;
  if (Fails(s, "SetCommState")) return FALSE;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  device->block = *block;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "SetCommTimeouts", file);
  call.timeouts = *timeouts;
  if (Fails(s, "SetCommTimeouts")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "SetCommMask", file, {eventMask});
  if (Fails(s, "SetCommMask")) return FALSE;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  device->commMask = eventMask;
  // A new mask ends the pending wait, which reports no event.
  AbortPending(s, Kind::CommEvent, file);
  return TRUE;
}

BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "WaitCommEvent", file);
  call.record = overlapped;
  BeginRequest(s, "WaitCommEvent", overlapped);
  if (Fails(s, "WaitCommEvent")) return FALSE;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);  // devices here are overlapped
  // As on Windows (and in the POSIX backend): with no event asked for there is nothing to wait
  // for, and the wait fails at once.
  if (device->commMask == 0) return Fail(ERROR_INVALID_PARAMETER);
  // Events that arrived between two waits are handed over at once and only once, so none is lost
  // while the caller is busy.
  if (device->keptEvents != 0) {
    *eventMask = device->keptEvents;
    device->keptEvents = 0;
    EndAtOnce(s, overlapped, 0);
    return TRUE;
  }
  BeginPending(
      s, Request{Kind::CommEvent, file, overlapped, overlapped->hEvent, nullptr, 0, eventMask});
  return FALSE;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call = Record(s, "GetOverlappedResult", file, {static_cast<std::uint64_t>(wait)});
  // Must be set before the wait below, which lets go of the mutex: another thread may then add a
  // call, and the vector may move its elements.
  call.record = overlapped;
  if (Fails(s, "GetOverlappedResult")) return FALSE;
  auto pending = [&] {
    return std::any_of(s.pending.begin(), s.pending.end(),
                       [&](const Request& r) { return r.record == overlapped; });
  };
  // A request that is no longer on the list has its outcome in the record, so asking again gives
  // the same answer. The event is not looked at or reset here.
  if (pending()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    s.changed.wait(lock, [&] { return !pending(); });
  }
  // Filled in for a failed request too: after an abort the caller gets FALSE, the abort error and
  // a count of 0.
  if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) return Fail(static_cast<DWORD>(overlapped->Internal));
  return TRUE;
}

BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  State& s = S();
  std::function<void()> hook;
  {
    Lock lock(s.mutex);
    // Copied under the lock, so it can run without it. The hook stays set and runs before every
    // query; calls it makes are logged ahead of this one.
    hook = s.beforeStatusQuery;
  }
  if (hook) hook();  // outside the lock: it may use the fake's test functions
  Lock lock(s.mutex);
  Record(s, "ClearCommError", file);
  if (Fails(s, "ClearCommError")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (errors != nullptr) *errors = s.errors;
  if (status != nullptr) *status = s.status;
  // Reading the errors clears them, even if the caller passed no place for them. The status stays
  // as it is.
  s.errors = 0;
  return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "PurgeComm", file, {flags});
  if (Fails(s, "PurgeComm")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Aborting ends requests, clearing empties the queues; the flags act independently, so a caller
  // that wants both must pass both.
  if ((flags & PURGE_RXABORT) != 0) AbortPending(s, Kind::Read, file);
  if ((flags & PURGE_TXABORT) != 0) AbortPending(s, Kind::Write, file);
  if ((flags & PURGE_RXCLEAR) != 0) {
    s.received.clear();
    s.status.cbInQue = 0;
  }
  if ((flags & PURGE_TXCLEAR) != 0) s.status.cbOutQue = 0;
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  State& s = S();
  Lock lock(s.mutex);
  const HANDLE event = overlapped != nullptr ? overlapped->hEvent : nullptr;
  fake::Call& call = Record(s, "ReadFile", file, {toRead, reinterpret_cast<std::uintptr_t>(event)});
  call.record = overlapped;
  BeginRequest(s, "ReadFile", overlapped);
  if (Fails(s, "ReadFile")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // A read without a record or of 0 bytes ends at once even in pending mode. A pending read
  // ignores bytes already queued and gets its data from CompleteRead.
  if (s.readMode == fake::Transfer::Pending && overlapped != nullptr && toRead > 0) {
    BeginPending(s, Request{Kind::Read, file, overlapped, event, buffer, toRead, nullptr});
    return FALSE;
  }
  // A short read succeeds: with 5 bytes queued and 8 asked for, done is 5. With an empty queue it
  // succeeds with 0 bytes.
  const auto done = static_cast<DWORD>(std::min<std::size_t>(toRead, s.received.size()));
  if (done > 0) std::memcpy(buffer, s.received.data(), done);
  s.received.erase(0, done);
  // SetLineStatus can set the count independently of the queued bytes; the minimum keeps the
  // unsigned value from wrapping below 0.
  s.status.cbInQue -= std::min(s.status.cbInQue, done);
  if (read != nullptr) *read = done;
  EndAtOnce(s, overlapped, done);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped) {
  State& s = S();
  Lock lock(s.mutex);
  const HANDLE event = overlapped != nullptr ? overlapped->hEvent : nullptr;
  fake::Call& call =
      Record(s, "WriteFile", file, {toWrite, reinterpret_cast<std::uintptr_t>(event)});
  call.record = overlapped;
  // The bytes are copied with an explicit length, so zeros in them survive, and before the checks,
  // so a failing write is logged with its data.
  if (buffer != nullptr) call.text.assign(static_cast<const char*>(buffer), toWrite);
  BeginRequest(s, "WriteFile", overlapped);
  if (Fails(s, "WriteFile")) return FALSE;
  if (FindDevice(s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (s.writeMode == fake::Transfer::Pending && overlapped != nullptr && toWrite > 0) {
    // No buffer is kept, since CompleteWrite needs only the count.
    BeginPending(s, Request{Kind::Write, file, overlapped, event, nullptr, toWrite, nullptr});
    return FALSE;
  }
  if (written != nullptr) *written = toWrite;
  EndAtOnce(s, overlapped, toWrite);
  return TRUE;
}

DWORD GetLastError() {
  // Read before the recording, which may allocate.
  const DWORD value = lastError;
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "GetLastError", nullptr, {value});
  return value;
}

// ---------------------------------------------------------------------------------------------
// Event and wait services

HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const char* /*name*/) {
  State& s = S();
  Lock lock(s.mutex);
  fake::Call& call =
      Record(s, "CreateEventA", nullptr,
             {static_cast<std::uint64_t>(manualReset), static_cast<std::uint64_t>(initialState)});
  (void)securityAttributes;
  if (Fails(s, "CreateEventA")) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(kFirstEvent + s.nextEvent++);
  s.events[handle] = Event{manualReset != FALSE, initialState != FALSE};
  call.result = handle;
  return handle;
}

BOOL SetEvent(HANDLE event) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "SetEvent", event);
  if (Fails(s, "SetEvent")) return FALSE;
  // An unknown handle is reported here, because SetEventLocked would ignore it silently.
  if (s.events.count(event) == 0) return Fail(ERROR_INVALID_HANDLE);
  SetEventLocked(s, event);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  State& s = S();
  Lock lock(s.mutex);
  Record(s, "ResetEvent", event);
  if (Fails(s, "ResetEvent")) return FALSE;
  if (s.events.count(event) == 0) return Fail(ERROR_INVALID_HANDLE);
  ResetEventLocked(s, event);
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  State& s = S();
  Lock lock(s.mutex);
  std::vector<std::uint64_t> args = {count, static_cast<std::uint64_t>(waitAll), milliseconds};
  for (DWORD i = 0; i < count; ++i) args.push_back(reinterpret_cast<std::uintptr_t>(handles[i]));
  Record(s, "WaitForMultipleObjects", nullptr, std::move(args));
  if (Fails(s, "WaitForMultipleObjects")) return WAIT_FAILED;
  if (count == 0) {
    lastError = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }

  // The answer when the wait can end now; none while it must go on waiting.
  auto ready = [&]() -> std::optional<DWORD> {
    for (DWORD i = 0; i < count; ++i) {
      if (s.events.count(handles[i]) == 0) {
        // Counts as an answer, so closing an event ends a wait already running on it with
        // WAIT_FAILED.
        lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
      }
    }
    if (waitAll) {
      // Checks all events before taking any signal, so a wait that has to go on leaves every
      // auto-reset event as it was.
      for (DWORD i = 0; i < count; ++i) {
        if (!s.events[handles[i]].signalled) return std::nullopt;
      }
      for (DWORD i = 0; i < count; ++i) {
        Event& e = s.events[handles[i]];
        if (!e.manualReset) e.signalled = false;
      }
      return WAIT_OBJECT_0;
    }
    for (DWORD i = 0; i < count; ++i) {  // the lowest signalled index wins
      Event& e = s.events[handles[i]];
      if (e.signalled) {
        // Only the event that is reported gives up its signal: with indexes 1 and 2 signalled, the
        // answer is WAIT_OBJECT_0 + 1 and event 2 stays signalled for the next wait.
        if (!e.manualReset) e.signalled = false;
        return WAIT_OBJECT_0 + i;
      }
    }
    return std::nullopt;
  };

  std::optional<DWORD> answer;
  if (milliseconds == INFINITE) {
    // ready takes signals away when it succeeds, so its answer is stored in the same step; calling
    // it again to fetch the result could find the event already reset.
    s.changed.wait(lock, [&] { return (answer = ready()).has_value(); });
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is tested before any waiting, so a timeout of 0 simply polls. The fixed
    // deadline keeps wake-ups for other events from prolonging the wait.
    if (!s.changed.wait_until(lock, deadline, [&] { return (answer = ready()).has_value(); })) {
      return WAIT_TIMEOUT;
    }
  }
  return *answer;
}

}  // namespace winapi

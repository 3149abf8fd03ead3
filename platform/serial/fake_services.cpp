// The recording fake's answers to the services of serial.h (see fake.h), and the requests they
// leave pending for the test to end.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "serial/fake_state.h"

namespace winapi {

using namespace fake::internal;
using fake::Service;

namespace fake::internal {

Device* FindDevice(State& s, HANDLE handle) {
  auto it = s.devices.find(handle);
  return it == s.devices.end() ? nullptr : &it->second;
}

HANDLE DefaultDevice(State& s, HANDLE handle) {
  return handle != nullptr ? handle : s.newestDevice;
}

std::vector<Request>::iterator FindPending(State& s, Kind kind, HANDLE device) {
  return std::find_if(s.pending.begin(), s.pending.end(), [&](const Request& r) {
    return r.kind == kind && (device == nullptr || r.device == device);
  });
}

std::string& LineOf(State& s, Device& device) {
  return s.separateLines ? device.received : s.received;
}

DWORD InQueueOf(State& s, Device& device) {
  return s.separateLines ? static_cast<DWORD>(device.received.size()) : s.status.cbInQue;
}

namespace {

void SetEventLocked(State& s, HANDLE event) {
  auto it = s.events.find(event);
  if (it == s.events.end()) return;
  it->second = true;
  s.changed.notify_all();
}

}  // namespace

void EndPending(State& s, std::vector<Request>::iterator it, DWORD error, DWORD done) {
  const Request request = *it;
  s.pending.erase(it);
  if (request.record->hEvent != request.eventAtStart) {
    s.misuses.push_back("record of a pending request changed before it ended");
  }
  request.record->Internal = error;
  request.record->InternalHigh = done;
  SetEventLocked(s, request.record->hEvent);
  s.changed.notify_all();
}

}  // namespace fake::internal

namespace {

using Clock = std::chrono::steady_clock;

// The lines every service begins with: the fake's lock, the wait while the test holds calls of
// this service, and the call in the log (`call`, good until the lock is let go of). Failed() then
// says whether the test told this call to fail, and sets the last-error value when it did: a
// service asks only once nothing that may allocate is left to do, as an allocation may set the
// last-error value too.
struct ServiceCall {
  ServiceCall(Service service, HANDLE handle, std::vector<std::uint64_t> args = {})
      : s(S()), lock(s.mutex), call(Record(s, lock, service, handle, std::move(args))) {}

  bool Failed() {
    if (FailedByCount()) return true;
    auto it = s.failures.find(call.service);
    if (it == s.failures.end()) return false;
    LastError() = it->second.lastError;
    if (it->second.times > 0 && --it->second.times == 0) s.failures.erase(it);
    return true;
  }

  // FailNthCall: this call counted, and whether it is the one to fail.
  bool FailedByCount() {
    CountedFailure& count = s.countedFailure;
    if (count.failAt == 0) return false;
    if (std::find(count.uncounted.begin(), count.uncounted.end(), call.service) !=
        count.uncounted.end())
      return false;
    if (++count.counted != count.failAt) return false;
    count.failed = call;
    LastError() = count.lastError;
    return true;
  }

  State& s;
  Lock lock;
  fake::Call& call;
};

BOOL Fail(DWORD error) {
  LastError() = error;
  return FALSE;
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
  request.record->Internal = winapi::kRecordPending;
  request.record->InternalHigh = 0;
  s.pending.push_back(request);
  LastError() = ERROR_IO_PENDING;
}

// Starting a request: the record's event is reset, as Windows does; a record still in use by
// a pending request is misuse (the old request is then forgotten).
void BeginRequest(State& s, Service service, OVERLAPPED* record) {
  if (record == nullptr) return;
  auto it = std::find_if(s.pending.begin(), s.pending.end(),
                         [&](const Request& r) { return r.record == record; });
  if (it != s.pending.end()) {
    s.misuses.push_back(std::string(fake::ServiceName(service)) +
                        ": record of a pending request handed to a new one");
    s.pending.erase(it);
  }
  auto event = s.events.find(record->hEvent);
  if (event != s.events.end()) event->second = false;
}

void AbortPending(State& s, Kind kind, HANDLE device) {
  auto abortable = [&] {
    return std::find_if(s.pending.begin(), s.pending.end(), [&](const Request& r) {
      return r.kind == kind && r.device == device && !r.stuck;
    });
  };
  for (auto it = abortable(); it != s.pending.end(); it = abortable()) {
    if (it->mask != nullptr) *it->mask = 0;
    EndPending(s, it, ERROR_OPERATION_ABORTED, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device services

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile) {
  ServiceCall c(Service::CreateFileA, nullptr,
                {desiredAccess, shareMode, securityAttributes != nullptr, creationDisposition,
                 flagsAndAttributes, templateFile != nullptr});
  c.call.text = fileName != nullptr ? fileName : "";
  if (c.Failed()) {
    c.call.result = INVALID_HANDLE_VALUE;
    return INVALID_HANDLE_VALUE;
  }
  const auto handle = reinterpret_cast<HANDLE>(kFirstDevice + c.s.nextDevice++);
  c.s.devices[handle] = Device{c.s.block, 0, 0, c.call.text, {}};
  c.s.newestDevice = handle;
  c.call.result = handle;
  return handle;
}

DWORD GetFileType(HANDLE file) {
  ServiceCall c(Service::GetFileType, file);
  if (c.Failed()) return FILE_TYPE_UNKNOWN;
  if (FindDevice(c.s, file) == nullptr) {
    LastError() = ERROR_INVALID_HANDLE;
    return FILE_TYPE_UNKNOWN;
  }
  return c.s.fileType;
}

BOOL CloseHandle(HANDLE object) {
  ServiceCall c(Service::CloseHandle, object);
  if (c.Failed()) return FALSE;
  State& s = c.s;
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
  if (s.newestDevice == object) s.newestDevice = nullptr;
  return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  ServiceCall c(Service::SetupComm, file, {inQueue, outQueue});
  if (c.Failed()) return FALSE;
  if (FindDevice(c.s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL GetCommState(HANDLE file, DCB* block) {
  ServiceCall c(Service::GetCommState, file);
  if (c.Failed()) return FALSE;
  Device* device = FindDevice(c.s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  *block = device->block;
  c.call.block = device->block;
  return TRUE;
}

BOOL SetCommState(HANDLE file, DCB* block) {
  ServiceCall c(Service::SetCommState, file);
  c.call.block = *block;
  if (c.Failed()) return FALSE;
  Device* device = FindDevice(c.s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  device->block = *block;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  ServiceCall c(Service::SetCommTimeouts, file);
  c.call.timeouts = *timeouts;
  if (c.Failed()) return FALSE;
  if (FindDevice(c.s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  ServiceCall c(Service::SetCommMask, file, {eventMask});
  if (c.Failed()) return FALSE;
  Device* device = FindDevice(c.s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  device->commMask = eventMask;
  // A new mask ends the pending wait, which reports no event.
  AbortPending(c.s, Kind::CommEvent, file);
  return TRUE;
}

BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  ServiceCall c(Service::WaitCommEvent, file);
  c.call.record = overlapped;
  // The record's event is reset also for a wait told to fail, as for any request that begins.
  BeginRequest(c.s, Service::WaitCommEvent, overlapped);
  if (c.Failed()) return FALSE;
  Device* device = FindDevice(c.s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);  // devices here are overlapped
  // As on Windows (and in the POSIX backend): with no event asked for there is nothing to wait
  // for, and the wait fails at once.
  if (device->commMask == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (device->keptEvents != 0) {
    *eventMask = device->keptEvents;
    device->keptEvents = 0;
    EndAtOnce(c.s, overlapped, 0);
    return TRUE;
  }
  BeginPending(
      c.s, Request{Kind::CommEvent, file, overlapped, overlapped->hEvent, nullptr, 0, eventMask});
  return FALSE;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  ServiceCall c(Service::GetOverlappedResult, file, {static_cast<std::uint64_t>(wait)});
  c.call.record = overlapped;
  if (c.Failed()) return FALSE;
  State& s = c.s;
  auto pending = [&] {
    return std::any_of(s.pending.begin(), s.pending.end(),
                       [&](const Request& r) { return r.record == overlapped; });
  };
  if (pending()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    s.changed.wait(c.lock, [&] { return !pending(); });
  }
  if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) return Fail(static_cast<DWORD>(overlapped->Internal));
  return TRUE;
}

BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* status) {
  std::function<void()> hook;
  {
    State& s = S();
    Lock lock(s.mutex);
    hook = s.beforeStatusQuery;
  }
  if (hook) hook();  // outside the lock: it may use the fake's test functions
  ServiceCall c(Service::ClearCommError, file);
  if (c.Failed()) return FALSE;
  Device* device = FindDevice(c.s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (errors != nullptr) *errors = c.s.errors;
  if (status != nullptr) {
    *status = c.s.status;
    status->cbInQue = InQueueOf(c.s, *device);
  }
  c.s.errors = 0;
  return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  ServiceCall c(Service::PurgeComm, file, {flags});
  if (c.Failed()) return FALSE;
  State& s = c.s;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((flags & PURGE_RXABORT) != 0) AbortPending(s, Kind::Read, file);
  if ((flags & PURGE_TXABORT) != 0) AbortPending(s, Kind::Write, file);
  if ((flags & PURGE_RXCLEAR) != 0) {
    LineOf(s, *device).clear();
    s.status.cbInQue = s.separateLines ? s.status.cbInQue : 0;
  }
  if ((flags & PURGE_TXCLEAR) != 0) s.status.cbOutQue = 0;
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  const HANDLE event = overlapped != nullptr ? overlapped->hEvent : nullptr;
  ServiceCall c(Service::ReadFile, file, {toRead, reinterpret_cast<std::uintptr_t>(event)});
  c.call.record = overlapped;
  BeginRequest(c.s, Service::ReadFile, overlapped);
  if (c.Failed()) return FALSE;
  State& s = c.s;
  Device* device = FindDevice(s, file);
  if (device == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (s.readMode != fake::Transfer::AtOnce && overlapped != nullptr && toRead > 0) {
    BeginPending(s, Request{Kind::Read, file, overlapped, event, buffer, toRead, nullptr,
                            s.readMode == fake::Transfer::Stuck});
    return FALSE;
  }
  std::string& line = LineOf(s, *device);
  const auto done = static_cast<DWORD>(std::min<std::size_t>(toRead, line.size()));
  if (done > 0) std::memcpy(buffer, line.data(), done);
  line.erase(0, done);
  if (!s.separateLines) s.status.cbInQue -= std::min(s.status.cbInQue, done);
  if (read != nullptr) *read = done;
  EndAtOnce(s, overlapped, done);
  return TRUE;
}

namespace {

BOOL WriteOnTheLine(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                    OVERLAPPED* overlapped) {
  const HANDLE event = overlapped != nullptr ? overlapped->hEvent : nullptr;
  ServiceCall c(Service::WriteFile, file, {toWrite, reinterpret_cast<std::uintptr_t>(event)});
  c.call.record = overlapped;
  if (buffer != nullptr) c.call.text.assign(static_cast<const char*>(buffer), toWrite);
  BeginRequest(c.s, Service::WriteFile, overlapped);
  if (c.Failed()) return FALSE;
  if (FindDevice(c.s, file) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (c.s.writeMode != fake::Transfer::AtOnce && overlapped != nullptr && toWrite > 0) {
    BeginPending(c.s, Request{Kind::Write, file, overlapped, event, nullptr, toWrite, nullptr,
                              c.s.writeMode == fake::Transfer::Stuck});
    return FALSE;
  }
  if (written != nullptr) *written = toWrite;
  EndAtOnce(c.s, overlapped, toWrite);
  return TRUE;
}

}  // namespace

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped) {
  if (!WriteOnTheLine(file, buffer, toWrite, written, overlapped)) return FALSE;
  fake::Answer answer;
  std::string fileName;
  {
    State& s = S();
    Lock lock(s.mutex);
    answer = s.answerWrites;
    if (const Device* device = FindDevice(s, file)) fileName = device->fileName;
  }
  // Only bytes the line took are answered; outside the lock, as the hook may use the fake's
  // test functions.
  if (answer && buffer != nullptr) {
    const std::string reply = answer(file, fileName, {static_cast<const char*>(buffer), toWrite});
    if (!reply.empty()) fake::Receive(reply, file);
  }
  return TRUE;
}

DWORD GetLastError() {
  // Read before the recording, which may allocate. The one service that never fails, so it
  // only records.
  const DWORD value = LastError();
  State& s = S();
  Lock lock(s.mutex);
  Record(s, lock, Service::GetLastError, nullptr, {value});
  return value;
}

// ---------------------------------------------------------------------------------------------
// Event and wait services

HANDLE CreateEventA(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    const char* /*name*/) {
  ServiceCall c(
      Service::CreateEventA, nullptr,
      {static_cast<std::uint64_t>(manualReset), static_cast<std::uint64_t>(initialState)});
  if (c.Failed()) return nullptr;
  // Only manual-reset events are offered (see serial.h).
  if (manualReset == FALSE) {
    LastError() = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  const auto handle = reinterpret_cast<HANDLE>(kFirstEvent + c.s.nextEvent++);
  c.s.events[handle] = initialState != FALSE;
  c.call.result = handle;
  return handle;
}

BOOL SetEvent(HANDLE event) {
  ServiceCall c(Service::SetEvent, event);
  if (c.Failed()) return FALSE;
  if (c.s.events.count(event) == 0) return Fail(ERROR_INVALID_HANDLE);
  SetEventLocked(c.s, event);
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  std::vector<std::uint64_t> args = {count, static_cast<std::uint64_t>(waitAll), milliseconds};
  for (DWORD i = 0; i < count; ++i) args.push_back(reinterpret_cast<std::uintptr_t>(handles[i]));
  ServiceCall c(Service::WaitForMultipleObjects, nullptr, std::move(args));
  if (c.Failed()) return WAIT_FAILED;
  if (count == 0 || count > 2) {
    LastError() = ERROR_INVALID_PARAMETER;
    return WAIT_FAILED;
  }
  // Only a wait for any one of the events is offered (see serial.h).
  if (waitAll != FALSE) {
    LastError() = ERROR_NOT_SUPPORTED;
    return WAIT_FAILED;
  }
  State& s = c.s;

  // The answer when the wait can end now; none while it must go on waiting. The lowest
  // signalled index wins; a manual-reset event stays signalled.
  auto ready = [&]() -> std::optional<DWORD> {
    for (DWORD i = 0; i < count; ++i) {
      if (s.events.count(handles[i]) == 0) {
        LastError() = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
      }
    }
    for (DWORD i = 0; i < count; ++i) {
      if (s.events[handles[i]]) return WAIT_OBJECT_0 + i;
    }
    return std::nullopt;
  };

  std::optional<DWORD> answer;
  if (milliseconds == INFINITE) {
    s.changed.wait(c.lock, [&] { return (answer = ready()).has_value(); });
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!s.changed.wait_until(c.lock, deadline, [&] { return (answer = ready()).has_value(); })) {
      return WAIT_TIMEOUT;
    }
  }
  return *answer;
}

}  // namespace winapi

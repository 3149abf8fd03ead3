// The recording fake's controls: what a test chooses, the requests it ends, and what it looks at
// (see fake.h). The fake's state lives here as well.
#include <algorithm>
#include <cstring>

#include "serial/fake_state.h"

namespace winapi::fake {

namespace internal {

// Keeps the one state behind the fake services and lets a test script it. Controls that set a
// mode, a failure or a hook only store it, and the service calls read it later under the same
// mutex. Requests that a service left pending wait in one list until a control ends them through
// EndPending, which fills in the record, signals its event and wakes the waiters. The last-error
// value stands apart: it belongs to each thread and needs no lock.
State& S() {
  static State state;
  return state;
}

DWORD& LastError() {
  thread_local DWORD lastError = ERROR_SUCCESS;
  return lastError;
}

}  // namespace internal

using namespace internal;

void Reset() {
  State& s = S();
  Lock lock(s.mutex);
  s.calls.clear();
  s.misuses.clear();
  s.devices.clear();
  s.events.clear();
  // Pending requests are forgotten here, not ended: their records and buffers are not written to.
  s.pending.clear();
  s.failures.clear();
  s.countedFailure = CountedFailure{};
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
  s.holding = false;
  s.released.notify_all();
  s.beforeStatusQuery = nullptr;
  s.answerWrites = nullptr;
  s.separateLines = false;
  // Only the calling thread's value is reset; other threads keep theirs.
  LastError() = ERROR_SUCCESS;
}

std::vector<std::string> Misuses() {
  State& s = S();
  Lock lock(s.mutex);
  return s.misuses;
}

// A positive count is used up by failing calls: with 2, two calls fail and the entry is then
// erased. A negative count never runs out, and 0 leaves an earlier setting in place.
void FailCall(Service service, DWORD error, int times) {
  State& s = S();
  Lock lock(s.mutex);
  if (times == 0) return;
  s.failures[service] = Failure{error, times};
}

// Counting starts afresh here. With n = 3 the third counted call fails and later ones go through,
// though they are still counted; n = 0 turns counting off.
void FailNthCall(std::uint64_t n, DWORD lastError, std::vector<Service> uncounted) {
  State& s = S();
  Lock lock(s.mutex);
  s.countedFailure = CountedFailure{n, 0, lastError, std::move(uncounted), std::nullopt};
}

std::uint64_t CountedCalls() {
  State& s = S();
  Lock lock(s.mutex);
  return s.countedFailure.counted;
}

std::optional<Call> NthCallFailed() {
  State& s = S();
  Lock lock(s.mutex);
  return s.countedFailure.failed;
}

void HoldCalls(Service service) {
  State& s = S();
  Lock lock(s.mutex);
  s.holding = true;
  s.held = service;
  s.holder = std::this_thread::get_id();
  s.released.notify_all();
}

void ReleaseCalls() {
  State& s = S();
  Lock lock(s.mutex);
  s.holding = false;
  s.released.notify_all();
}

std::size_t HeldCalls() {
  State& s = S();
  Lock lock(s.mutex);
  return s.heldNow;
}

void SetFileType(DWORD type) {
  State& s = S();
  Lock lock(s.mutex);
  s.fileType = type;
}

void SetDeviceBlock(const DCB& block) {
  State& s = S();
  Lock lock(s.mutex);
  s.block = block;
  // Devices already open hold their own copy of the block, so they are changed too; later ones
  // copy it when opened.
  for (auto& [handle, device] : s.devices) device.block = block;
}

// The errors are reported by one successful ClearCommError, which then zeroes them; the status
// stays.
void SetLineStatus(DWORD errors, const COMSTAT& status) {
  State& s = S();
  Lock lock(s.mutex);
  s.errors = errors;
  s.status = status;
}

void SetLastError(DWORD error) { LastError() = error; }

void BeforeStatusQuery(std::function<void()> hook) {
  State& s = S();
  Lock lock(s.mutex);
  s.beforeStatusQuery = std::move(hook);
}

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

void Receive(std::string_view bytes, HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  if (s.separateLines) {
    // Without a device the newest one is meant; bytes for a device that is not open are dropped.
    if (Device* d = FindDevice(s, DefaultDevice(s, device))) d->received.append(bytes);
    return;
  }
  s.received.append(bytes);
  s.status.cbInQue += static_cast<DWORD>(bytes.size());
}

bool CompleteWrite() {
  State& s = S();
  Lock lock(s.mutex);
  auto it = FindPending(s, Kind::Write, nullptr);
  if (it == s.pending.end()) return false;
  EndPending(s, it, ERROR_SUCCESS, it->count);
  return true;
}

bool CompleteRead(std::string_view bytes) {
  State& s = S();
  Lock lock(s.mutex);
  auto it = FindPending(s, Kind::Read, nullptr);
  if (it == s.pending.end()) return false;
  // The read takes no more than it asked for: 10 bytes given to a read of 4 deliver 4, and the
  // other 6 are not queued.
  const auto done = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), it->count));
  // The copy must come before EndPending, which erases the request that holds the buffer pointer.
  if (done > 0) std::memcpy(it->buffer, bytes.data(), done);
  EndPending(s, it, ERROR_SUCCESS, done);
  return true;
}

void CompleteCommEvent(DWORD mask, HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  device = DefaultDevice(s, device);
  auto it = FindPending(s, Kind::CommEvent, device);
  if (it != s.pending.end()) {
    *it->mask = mask;
    EndPending(s, it, ERROR_SUCCESS, 0);
  } else if (Device* d = FindDevice(s, device)) {
    // Events add up until the next wait takes them all at once: 0x1 and then 0x8 are reported as
    // 0x9.
    d->keptEvents |= mask;
  }
}

bool CommEventPending(HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  return FindPending(s, Kind::CommEvent, DefaultDevice(s, device)) != s.pending.end();
}

// Signals the event but leaves the request pending, so a GetOverlappedResult that does not wait
// still fails with ERROR_IO_INCOMPLETE.
bool SignalCommEventEarly(HANDLE device) {
  State& s = S();
  Lock lock(s.mutex);
  auto it = FindPending(s, Kind::CommEvent, DefaultDevice(s, device));
  if (it == s.pending.end()) return false;
  auto event = s.events.find(it->record->hEvent);
  if (event == s.events.end()) return false;
  event->second = true;
  s.changed.notify_all();
  return true;
}

std::vector<std::string> OpenHandles() {
  State& s = S();
  Lock lock(s.mutex);
  std::vector<std::string> names;
  for (const auto& [handle, device] : s.devices) names.push_back(HandleName(handle));
  for (const auto& [handle, signalled] : s.events) names.push_back(HandleName(handle));
  return names;
}

void AnswerWrites(Answer answer) {
  State& s = S();
  Lock lock(s.mutex);
  s.answerWrites = std::move(answer);
}

void SeparateLines() {
  State& s = S();
  Lock lock(s.mutex);
  s.separateLines = true;
}

void Unblock() {
  State& s = S();
  Lock lock(s.mutex);
  // EndPending erases from the list, so the front is taken anew each time. Stuck requests end here
  // too, unlike in an abort or close.
  while (!s.pending.empty()) {
    if (s.pending.front().mask != nullptr) *s.pending.front().mask = 0;
    EndPending(s, s.pending.begin(), ERROR_OPERATION_ABORTED, 0);
  }
  for (auto& [handle, signalled] : s.events) signalled = true;
  s.changed.notify_all();
}

bool IsOpenHandle(HANDLE handle) {
  State& s = S();
  Lock lock(s.mutex);
  return s.devices.count(handle) != 0 || s.events.count(handle) != 0;
}

}  // namespace winapi::fake

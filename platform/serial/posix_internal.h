// Private to the POSIX backend: the last-error value, the errno translation, the handle table,
// the event object and the helpers every posix_*.cpp file shares.
//
// Locks: a port's mutex may be held while an event's or the handle table's is taken (a request
// ends by signalling its event); nothing else nests. No poll() runs with a lock held, and no
// object is destroyed under one, since a port's destruction takes its own mutex.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "posix/unique_fd.h"
#include "serial/serial.h"

namespace winapi::posix {

using corvane::UniqueFd;

void SetLastError(DWORD code);

// The one translation of errno values into last-error values. EISDIR becomes
// ERROR_ACCESS_DENIED, as Windows answers when a directory is opened as a file.
DWORD ErrorFromErrno(int error);

// Records the reason and answers FALSE, for the many "return Fail(...)" paths.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Runs a system call again when a signal interrupted it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Runs the body of a service; an exception never crosses the C-shaped interface: running out of
// memory, threads or descriptors becomes a last-error value and the service's failure answer.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error& error) {
    const auto& category = error.code().category();
    const bool errnoValue =
        category == std::generic_category() || category == std::system_category();
    SetLastError(errnoValue ? ErrorFromErrno(error.code().value()) : ERROR_GEN_FAILURE);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return onFailure;
}

// Everything a HANDLE can stand for: a port or an event.
class Object {
 public:
  virtual ~Object() = default;
  // Called once, when the handle is closed. A call running on another thread keeps the object
  // alive until it returns; the object must end its own work (pending requests) here.
  virtual void Close() {}
};

// The process-wide table, which owns every object; a service holds a reference only while it
// runs, so a CloseHandle on another thread never frees an object under a running call.
namespace handles {
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Find(HANDLE handle);
std::shared_ptr<Object> Remove(HANDLE handle);  // the caller destroys it, outside the table

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Find(handle));
}
}  // namespace handles

class Port;

// A manual-reset event (the only kind the component uses, see serial.h). Its eventfd is readable
// exactly while it is signalled, so a wait is a poll() on the events' own descriptors and a
// SetEvent wakes every waiter without knowing them.
class Event final : public Object {
 public:
  explicit Event(bool initialState);  // throws std::system_error when no descriptor is left
  void Set();
  bool Signalled() const;
  int Fd() const { return fd_.Get(); }
  // A comm-event wait begins with this as its record's event: reset, and served by port until
  // the wait ends (see WaitForEvents). Only a request resets its event; callers cannot.
  void BeginRequest(std::weak_ptr<Port> port);
  // The port of the last comm-event wait begun with this event, if it still exists.
  std::shared_ptr<Port> Requester() const;

 private:
  mutable std::mutex mutex_;
  UniqueFd fd_;
  bool signalled_ = false;    // guarded by mutex_, and always what fd_ shows
  std::weak_ptr<Port> port_;  // guarded by mutex_
};

// WaitForMultipleObjects on one or two events: the index of the lowest signalled one, or
// WAIT_TIMEOUT. An event that ends a pending comm-event wait has its port served meanwhile: the
// monitor waits on the thread that began that wait, so no thread is kept per port.
DWORD WaitForEvents(const std::vector<std::shared_ptr<Event>>& events, DWORD milliseconds);

// How a record shows its request's state in Internal: 0 when it completed successfully,
// kRecordPending while it runs, and a failure with its last-error value in the low bits.
inline constexpr std::uintptr_t kRecordFailed = 0xC0000000u;

inline void CompleteRecord(OVERLAPPED* record, DWORD error, DWORD transferred) {
  record->InternalHigh = transferred;
  record->Internal = error == ERROR_SUCCESS ? 0 : (kRecordFailed | error);
}

}  // namespace winapi::posix

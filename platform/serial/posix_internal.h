// Private to the POSIX backend: the handle table, the last-error value, the errno translation,
// the event object and the helpers every posix*.cpp file shares.
//
// Lock order: a port's own mutex, then the one lock of all events, then the handle table's
// lock; never the other way round. No poll() runs with a lock held, and no object is destroyed
// under one (Remove hands the object to the caller; a waiter lets go of the events' lock before
// it drops its last reference to a device), since a port's destruction takes its own mutex.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "serial/serial.h"

namespace winapi::posix {

// --- Last error ----------------------------------------------------------------------------

void SetLastError(DWORD code);

// The one translation of errno values into last-error values. EISDIR becomes
// ERROR_ACCESS_DENIED, as Windows answers when a directory is opened as a file.
DWORD ErrorFromErrno(int error);

// Records the reason and answers FALSE, for the many "return Fail(...)" paths.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
inline BOOL FailErrno(int error) { return Fail(ErrorFromErrno(error)); }

// Runs a system call again when a signal interrupted it.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Runs the body of a service; an exception never crosses the C-shaped interface: running out of
// memory or threads becomes a last-error value and the service's failure answer.
template <typename Result, typename Body>
Result Guarded(Result onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::system_error& error) {
    SetLastError(error.code().category() == std::generic_category() ||
                         error.code().category() == std::system_category()
                     ? ErrorFromErrno(error.code().value())
                     : ERROR_GEN_FAILURE);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return onFailure;
}

// --- File descriptors ------------------------------------------------------------------------

using corvane::UniqueFd;

// Closes a device's descriptor without waiting for output the device has not taken: the kernel
// would wait the port's closing wait (30 s by default) for it in close(). When output is still
// queued, the calling thread is signalled with SIGRTMIN + kCloseSignalOffset, whose handler this
// installs once and which does nothing, until close() has returned.
inline constexpr int kCloseSignalOffset = 5;
void CloseWithoutWaiting(int fd);

// --- Handle table ----------------------------------------------------------------------------

// Everything a HANDLE can stand for: a port or an event.
class Object {
 public:
  virtual ~Object() = default;
  // Called once, when the handle is closed. Whoever still holds a reference (a call running on
  // another thread) keeps the object alive until it returns; the object must end its own work
  // (threads, pending requests) here, not when the last reference goes.
  virtual void Close() {}
};

// The process-wide table. The table owns every object; a service looks its object up and holds
// a reference only while it runs, so a CloseHandle on another thread never frees an object
// under a running call. A handle value carries the slot and a generation count, so a closed
// handle stays invalid after its slot has been reused; it is never 0 and never -1.
namespace handles {
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Find(HANDLE handle);
std::shared_ptr<Object> Remove(HANDLE handle);

// The object behind a handle if it is a T, otherwise null.
template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(Find(handle));
}
}  // namespace handles

// --- Waiting on devices without a thread of their own -----------------------------------------

// Wakes one thread out of poll(): an eventfd per thread, made when the thread first waits. Every
// wait of the backend sleeps in poll() on its thread's waker (and on the devices it serves).
class Waker {
 public:
  // The calling thread's waker; throws std::system_error when no descriptor is left.
  static const Waker& ForThisThread();

  int Fd() const { return fd_.Get(); }
  // Wakes the thread; the calling thread's own waker is left alone, as it looks at everything
  // again after its poll() anyway.
  void Wake() const;
  void Drain() const;

  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// A device whose happenings are noticed only while a thread looks at it: a thread that waits for
// an event bound to the device (see Event::Bind) polls the device itself and does its work, so
// no thread is kept per device.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // Fills in what to poll for (fd -1 for nothing) and registers waker, which the device wakes
  // whenever that changes; answers the poll's time-out in milliseconds, -1 for none.
  virtual int BeginPoll(pollfd& watched, const Waker& waker) = 0;
  // Handles what poll() reported (pollError is its errno when it failed, 0 otherwise) and
  // unregisters waker.
  virtual void EndPoll(const pollfd& watched, const Waker& waker, int pollError) = 0;
};

// --- Events ----------------------------------------------------------------------------------

// A manual-reset event object (the only kind the component uses, see serial.h). Its state lives
// under one lock shared by all events, so a wait on several events sees them all at one instant;
// a waiter sleeps in poll() on its thread's waker (and on the device an event it waits for is
// bound to), and each event it waits for knows that waker.
class Event final : public Object {
 public:
  explicit Event(bool initialState) : signalled_(initialState) {}
  void Set();
  // Only a comm-event wait resets its record's event, when it begins; callers cannot.
  void Reset();
  // While a comm-event wait that will signal this event is pending, its waiters serve the
  // device. Bind wakes them, so a waiter that slept before the binding starts serving.
  void Bind(const std::shared_ptr<Pollable>& device);
  // Ends the binding to device (if it still holds) and signals, in one step.
  void UnbindAndSet(const Pollable* device);

 private:
  friend struct EventWait;
  friend std::size_t WaitersOn(HANDLE event);
  void SetLocked();
  bool signalled_;                     // guarded by the events' lock
  std::vector<const Waker*> waiters_;  // guarded by the events' lock
  std::weak_ptr<Pollable> bound_;      // guarded by the events' lock
  const Pollable* boundTo_ = nullptr;  // guarded by the events' lock; identifies bound_
};

// How many waits are in WaitForMultipleObjects on this event now, registered with it (0 for a
// handle that is no event). Lets a test wait until a waiter is really waiting.
std::size_t WaitersOn(HANDLE event);

// --- Overlapped records ----------------------------------------------------------------------

// How a record shows its request's state in Internal: 0 when it completed successfully,
// kRecordPending while it runs, and a failure with its last-error value in the low bits.
using winapi::kRecordPending;
inline constexpr std::uintptr_t kRecordFailed = 0xC0000000u;

inline void CompleteRecord(OVERLAPPED* record, DWORD error, DWORD transferred) {
  record->InternalHigh = transferred;
  record->Internal = error == ERROR_SUCCESS ? 0 : (kRecordFailed | error);
}

}  // namespace winapi::posix

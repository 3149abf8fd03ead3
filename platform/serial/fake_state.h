// Private to the recording fake (fake_*.cpp): the state its three files share, all of it under
// one lock, and the helpers more than one of them uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/fake.h"

namespace winapi::fake::internal {

// Handle values: devices and events each in a range of their own, so that a log line can say
// which is which (see HandleName).
constexpr std::uintptr_t kFirstDevice = 0x1000;
constexpr std::uintptr_t kFirstEvent = 0x2000;
constexpr std::uintptr_t kHandleRange = 0x1000;

enum class Kind { Read, Write, CommEvent };

struct Request {
  Kind kind;
  HANDLE device;
  OVERLAPPED* record;
  HANDLE eventAtStart;  // the record's event when the request began
  void* buffer;         // Read
  DWORD count;          // Read, Write
  DWORD* mask;          // CommEvent
  bool stuck = false;   // Transfer::Stuck: no abort or close ends it
};

struct Device {
  DCB block;
  DWORD commMask = 0;
  DWORD keptEvents = 0;  // events that came while no wait was pending
  std::string fileName;  // as CreateFileA was given it
  std::string received;  // its own receive queue, with SeparateLines
};

struct Failure {
  DWORD lastError;
  int times;  // < 0: always
};

// FailNthCall's count.
struct CountedFailure {
  std::uint64_t failAt = 0;  // 0: not counting
  std::uint64_t counted = 0;
  DWORD lastError = 0;
  std::vector<Service> uncounted;
  std::optional<Call> failed;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;       // an event was signalled or a request ended
  std::condition_variable_any released;  // the held calls may go on
  bool holding = false;                  // calls of `held` wait
  Service held{};
  std::thread::id holder;   // whose own calls do not
  std::size_t heldNow = 0;  // calls waiting at the hold
  std::vector<Call> calls;
  std::vector<std::string> misuses;
  std::map<HANDLE, Device> devices;
  std::map<HANDLE, bool> events;  // signalled or not; every event is manual-reset
  std::vector<Request> pending;   // oldest first
  std::map<Service, Failure> failures;
  CountedFailure countedFailure;
  HANDLE newestDevice = nullptr;
  std::uintptr_t nextDevice = 1;
  std::uintptr_t nextEvent = 1;
  DWORD fileType = FILE_TYPE_CHAR;
  DCB block = DefaultDeviceBlock();
  DWORD errors = 0;
  COMSTAT status{};
  std::string received;
  Transfer writeMode = Transfer::AtOnce;
  Transfer readMode = Transfer::AtOnce;
  std::function<void()> beforeStatusQuery;
  Answer answerWrites;
  bool separateLines = false;
};

// The receive queue a device reads from, and the count of bytes waiting in it: its own with
// SeparateLines, else the one all devices share.
std::string& LineOf(State& s, Device& device);
DWORD InQueueOf(State& s, Device& device);

using Lock = std::unique_lock<std::mutex>;

State& S();
// This thread's last-error value.
DWORD& LastError();

// Call log (fake_calls.cpp). Called with s.mutex held, which a held call lets go of while it
// waits; the reference is good until the lock is next let go of.
Call& Record(State& s, Lock& lock, Service service, HANDLE handle,
             std::vector<std::uint64_t> args = {});

// Requests (fake_services.cpp), called with s.mutex held.
Device* FindDevice(State& s, HANDLE handle);
HANDLE DefaultDevice(State& s, HANDLE handle);
std::vector<Request>::iterator FindPending(State& s, Kind kind, HANDLE device);
void EndPending(State& s, std::vector<Request>::iterator it, DWORD error, DWORD done);

}  // namespace winapi::fake::internal

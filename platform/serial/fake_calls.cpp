// The recording fake's call log: what each service call leaves there, and how a call reads.
#include <cstdio>
#include <ostream>

#include "serial/fake_state.h"

namespace winapi::fake {

namespace internal {

// Keeps one shared log of service calls and turns its entries into readable lines. A service takes
// the state's lock, passes through Record, and then fills in the remaining fields, such as text,
// block or result, through the returned reference. That reference points into the calls vector, so
// it holds only while the lock is kept. A held call waits inside Record before it is appended, so
// its place in the log is that of its release, not of its start. Calls hands out a copy, which
// ToString can format without the lock.
Call& Record(State& s, Lock& lock, Service service, HANDLE handle,
             std::vector<std::uint64_t> args) {
  // Reads the state afresh at every wake-up, as HoldCalls may have moved the hold to another
  // service meanwhile.
  const auto isHeld = [&] {
    return s.holding && s.held == service && std::this_thread::get_id() != s.holder;
  };
  if (isHeld()) {
    // Counted before the wait lets go of the lock, so HeldCalls can see this call as soon as it
    // can take the lock.
    ++s.heldNow;
    s.released.wait(lock, [&] { return !isHeld(); });
    --s.heldNow;
  }
  Call call;
  call.service = service;
  call.handle = handle;
  call.args = std::move(args);
  call.thread = std::this_thread::get_id();
  s.calls.push_back(std::move(call));
  return s.calls.back();
}

}  // namespace internal

using namespace internal;

namespace {

std::string Hex(std::uint64_t value) {
  // The longest result is "0x", sixteen digits and the terminator, 19 characters, so nothing is
  // cut off.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// The switch has no default, which lets a compiler warn about a service added to the enum but not
// here.
std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::CreateFileA:
      return "CreateFileA";
    case Service::GetFileType:
      return "GetFileType";
    case Service::CloseHandle:
      return "CloseHandle";
    case Service::SetupComm:
      return "SetupComm";
    case Service::GetCommState:
      return "GetCommState";
    case Service::SetCommState:
      return "SetCommState";
    case Service::SetCommTimeouts:
      return "SetCommTimeouts";
    case Service::SetCommMask:
      return "SetCommMask";
    case Service::WaitCommEvent:
      return "WaitCommEvent";
    case Service::GetOverlappedResult:
      return "GetOverlappedResult";
    case Service::ClearCommError:
      return "ClearCommError";
    case Service::PurgeComm:
      return "PurgeComm";
    case Service::ReadFile:
      return "ReadFile";
    case Service::WriteFile:
      return "WriteFile";
    case Service::GetLastError:
      return "GetLastError";
    case Service::CreateEventA:
      return "CreateEventA";
    case Service::SetEvent:
      return "SetEvent";
    case Service::WaitForMultipleObjects:
      return "WaitForMultipleObjects";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, Service service) { return out << ServiceName(service); }

std::vector<Call> Calls() {
  State& s = S();
  Lock lock(s.mutex);
  return s.calls;
}

// Empties only the log: devices, events and handle numbering go on, so the next device after dev1
// is still dev2.
void ClearCalls() {
  State& s = S();
  Lock lock(s.mutex);
  s.calls.clear();
}

// The name comes from the number alone, without looking at the open handles or taking the lock. A
// closed device therefore still prints as dev1, and kFirstEvent + 2 prints as ev2. A value outside
// both ranges prints in hex.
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

std::string Call::ToString() const {
  std::string line = std::string(ServiceName(service)) + "(";
  auto add = [&line](const std::string& part) {
    // An opening bracket at the end means no argument has been added yet, so no comma is due.
    if (line.back() != '(') line += ", ";
    line += part;
  };
  // The first argument is the file name or the handle; the services listed without one have no
  // single handle to show.
  switch (service) {
    case Service::CreateFileA:
      add("\"" + text + "\"");
      break;
    case Service::CreateEventA:
    case Service::WaitForMultipleObjects:
    case Service::GetLastError:
      break;
    default:
      add(HandleName(handle));
      break;
  }
  switch (service) {
    case Service::WaitForMultipleObjects:
      // The count in args[0] is left out because the handle list shows it: {2, 0, 500, ev1, ev2}
      // prints as "WaitForMultipleObjects([ev1 ev2], any, 500)".
      if (args.size() >= 3) {
        std::string handles;
        for (std::size_t i = 3; i < args.size(); ++i) {
          if (!handles.empty()) handles += " ";
          handles += HandleName(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(args[i])));
        }
        add("[" + handles + "]");
        add(args[1] ? "all" : "any");
        add(args[2] == INFINITE ? "INFINITE" : std::to_string(args[2]));
      } else {
        for (std::uint64_t arg : args) add(std::to_string(arg));
      }
      break;
    case Service::ReadFile:
    case Service::WriteFile:
      // Needs both arguments that ReadFile and WriteFile record; at() throws on a hand-built Call
      // with fewer.
      add(std::to_string(args.at(0)));
      add("event=" + HandleName(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(args.at(1)))));
      break;
    case Service::PurgeComm:
    case Service::SetCommMask:
    case Service::CreateFileA:
      for (std::uint64_t arg : args) add(Hex(arg));
      break;
    default:
      for (std::uint64_t arg : args) add(std::to_string(arg));
      break;
  }
  // A GetCommState that failed prints zeros here, as its block is filled in only on success, while
  // SetCommState records its block before it can fail.
  if (service == Service::GetCommState || service == Service::SetCommState) {
    add("BaudRate=" + std::to_string(block.BaudRate) + " Flags=" + Hex(block.Flags) +
        " ByteSize=" + std::to_string(block.ByteSize) + " Parity=" + std::to_string(block.Parity) +
        " StopBits=" + std::to_string(block.StopBits) + " XonLim=" + std::to_string(block.XonLim) +
        " XoffLim=" + std::to_string(block.XoffLim) + " XonChar=" + std::to_string(block.XonChar) +
        " XoffChar=" + std::to_string(block.XoffChar));
  } else if (service == Service::SetCommTimeouts) {
    add("ReadInterval=" + std::to_string(timeouts.ReadIntervalTimeout) +
        " ReadMultiplier=" + std::to_string(timeouts.ReadTotalTimeoutMultiplier) +
        " ReadConstant=" + std::to_string(timeouts.ReadTotalTimeoutConstant) +
        " WriteMultiplier=" + std::to_string(timeouts.WriteTotalTimeoutMultiplier) +
        " WriteConstant=" + std::to_string(timeouts.WriteTotalTimeoutConstant));
  }
  line += ")";
  // A failed CreateFileA ends in "-> INVALID", but a failed CreateEventA has a null result and
  // shows no arrow.
  if (result != nullptr) line += " -> " + HandleName(result);
  return line;
}

}  // namespace winapi::fake

// The watch on Windows: the COM name table, read again at most four times a second, and the
// console's break.
#include <array>
#include <atomic>

#include "port_names.h"
#include "port_watch.h"
#include "rtl/clock.h"
#include "serial/com_name.h"
#include "windows_include.h"

namespace cli {

namespace {

constexpr double kTableReadIntervalMs = 250;

std::atomic<bool> interrupted{false};
::HANDLE interruptEvent = nullptr;  // set by the console's handler thread

::BOOL WINAPI OnConsoleBreak(::DWORD) {
  interrupted.store(true);
  if (interruptEvent != nullptr) ::SetEvent(interruptEvent);
  return TRUE;  // handled: the program ends on its own, closing its ports
}

}  // namespace

std::optional<std::string> PortPath(unsigned number) {
  return port_names::PathOf(serial::ComName(number));
}

std::string PortIdentity(unsigned number) { return PortPath(number).value_or(""); }

std::string DeviceIdentity(const std::string& path) { return path; }

bool UnlistedPortsMayOpen() { return true; }

std::string SystemTextToUtf8(const std::string& text) {
  if (text.empty()) return text;
  const int size = static_cast<int>(text.size());
  const int wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (wide <= 0) return text;
  std::wstring buffer(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, buffer.data(), wide);
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return text;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), wide, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

void CatchInterrupt() {
  if (interruptEvent == nullptr) interruptEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleBreak, TRUE);
}

bool Interrupted() { return interrupted.load(); }

struct PortWatch::Impl {
  double lastReadMs = -kTableReadIntervalMs;
};

PortWatch::PortWatch(bool) : impl_(std::make_unique<Impl>()) {}

PortWatch::~PortWatch() = default;

void PortWatch::Wait(double timeoutMs) {
  if (timeoutMs <= 1) {
    ::Sleep(0);  // probes are running: their waits are spun, as the window's scan spins them
    return;
  }
  const double untilRead = impl_->lastReadMs + kTableReadIntervalMs - rtl::MonotonicMs();
  double wait = untilRead > 0 ? untilRead : 0;
  if (timeoutMs >= 0 && timeoutMs < wait) wait = timeoutMs;
  if (interruptEvent != nullptr) {
    ::WaitForSingleObject(interruptEvent, static_cast<::DWORD>(wait) + 1);
  } else {
    ::Sleep(static_cast<::DWORD>(wait) + 1);
  }
}

bool PortWatch::ChangeDue() {
  const double now = rtl::MonotonicMs();
  if (now - impl_->lastReadMs < kTableReadIntervalMs) return false;
  impl_->lastReadMs = now;
  return true;
}

}  // namespace cli

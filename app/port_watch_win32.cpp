// The watch on Windows: the COM name table, read again at most four times a second, and the
// console's break.
#include "interrupt.h"
#include "port_watch.h"
#include "rtl/clock.h"
#include "scan_pause.h"
#include "windows_include.h"

namespace cli {

namespace {

constexpr double kTableReadIntervalMs = 250;

}  // namespace

struct PortWatch::Impl {
  double lastReadMs = -kTableReadIntervalMs;
};

PortWatch::PortWatch(bool) : impl_(std::make_unique<Impl>()) {}

PortWatch::~PortWatch() = default;

void PortWatch::Wait(double timeoutMs) {
  if (timeoutMs <= detector_scan::kLongestPauseMs) {
    // Probes are running: the thread sleeps between two looks, as the window's scan does. A
    // zero-length sleep would return at once on an idle machine and spin a processor.
    detector_scan::PauseBriefly(timeoutMs);
    return;
  }
  const double untilRead = impl_->lastReadMs + kTableReadIntervalMs - rtl::MonotonicMs();
  double wait = untilRead > 0 ? untilRead : 0;
  if (timeoutMs >= 0 && timeoutMs < wait) wait = timeoutMs;
  if (::HANDLE interrupt = InterruptEvent(); interrupt != nullptr) {
    ::WaitForSingleObject(interrupt, static_cast<::DWORD>(wait) + 1);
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

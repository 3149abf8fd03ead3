#include "wait_policy.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "device_identity.h"
#include "rtl/clock.h"
#include "serial/com_name.h"

namespace cli {

void WaitPolicy::Candidate(unsigned number) {
  candidates_.push_back(number);
  known_[number] = PortIdentity(number);
}

namespace {

// What another program, or a moment, may change: the port is tried again.
bool MayChange(PortOutcome outcome) {
  return outcome == PortOutcome::BusyOrDenied || outcome == PortOutcome::Failed;
}

}  // namespace

void WaitPolicy::Tried(const PortAttempt& attempt) {
  const std::optional<unsigned> number = serial::ComNumber(attempt.deviceName);
  if (number) {
    lastOutcome_[*number] = attempt.outcome;
    if (MayChange(attempt.outcome)) {
      retryAtMs_[*number] = rtl::MonotonicMs() + kRetryPauseMs;
    } else {
      retryAtMs_.erase(*number);
    }
  }
  // A device that was opened is not tried again, whatever name leads to it later.
  if (attempt.outcome != PortOutcome::NoSuchPort && !MayChange(attempt.outcome) &&
      !LackOfResources(attempt)) {
    if (std::string identity = DeviceIdentity(attempt.path); !identity.empty())
      tried_.insert(std::move(identity));
  }
}

void WaitPolicy::Look(ParallelScan& scan) {
  for (const unsigned number : candidates_) {
    const std::string identity = PortIdentity(number);
    if (scan.Queued(number)) {
      // Its retry is this attempt, whose end sets the next one.
      if (const auto retry = retryAtMs_.find(number); retry != retryAtMs_.end())
        retry->second = std::max(retry->second, rtl::MonotonicMs() + kRetryPauseMs);
      // An attempt that has not begun is for the device its name led to when it was queued; a
      // name that leads elsewhere now is looked at anew below.
      if (scan.Started(number) || identity == known_[number]) continue;
      scan.Drop(number);
    }
    const bool tried = tried_.contains(identity);
    std::string& known = known_[number];
    if (identity != known) {
      known = identity;
      if (!identity.empty()) {
        if (!tried) scan.Add(number);
        continue;
      }
    }
    // A name that led nowhere when opened, although it may lead somewhere now: tried again,
    // reported once it is there.
    if (lastOutcome_[number] == PortOutcome::NoSuchPort &&
        (identity.empty() ? UnlistedPortsMayOpen() : !tried)) {
      scan.Add(number, PortOutcome::NoSuchPort);
      continue;
    }
    // Busy or failed when last tried, and there as it was: tried again once its pause is over,
    // reported once it gives something else.
    const auto retry = retryAtMs_.find(number);
    if (retry != retryAtMs_.end() && rtl::MonotonicMs() >= retry->second) {
      retry->second = rtl::MonotonicMs() + kRetryPauseMs;
      scan.Add(number, lastOutcome_[number]);
    }
  }
}

double WaitPolicy::NextRetryMs() const {
  double next = std::numeric_limits<double>::infinity();
  for (const auto& [number, atMs] : retryAtMs_) next = std::min(next, atMs);
  return next;
}

}  // namespace cli

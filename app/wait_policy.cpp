#include "wait_policy.h"

#include <optional>
#include <utility>

#include "device_identity.h"
#include "serial/com_name.h"

namespace cli {

void WaitPolicy::Candidate(unsigned number) {
  candidates_.push_back(number);
  known_[number] = PortIdentity(number);
}

void WaitPolicy::Tried(const PortAttempt& attempt) {
  const std::optional<unsigned> number = serial::ComNumber(attempt.deviceName);
  if (number) lastOutcome_[*number] = attempt.outcome;
  // A device that was opened is not tried again, whatever name leads to it later.
  if (attempt.outcome != PortOutcome::NoSuchPort && !LackOfResources(attempt)) {
    if (std::string identity = DeviceIdentity(attempt.path); !identity.empty())
      tried_.insert(std::move(identity));
  }
}

void WaitPolicy::Look(ParallelScan& scan) {
  for (const unsigned number : candidates_) {
    const std::string identity = PortIdentity(number);
    if (scan.Queued(number)) {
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
        (identity.empty() ? UnlistedPortsMayOpen() : !tried))
      scan.Add(number, true);
  }
}

}  // namespace cli

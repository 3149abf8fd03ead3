// corvane-detect --wait: which ports to try again when the ports may have changed. The wait
// watches devices, not numbers: a port is tried again when its COM name has come to lead to a
// device not opened yet; a port that is still there as it was is not, unless its name led
// nowhere last time (it may open now), or it was busy or failed (tried again every second until
// it opens: another program may let it go at any time, ModemManager holds a new port for its
// first second); and a device opened once is not tried again under another name.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "parallel_scan.h"
#include "port_attempt.h"

namespace cli {

class WaitPolicy {
 public:
  // A port the first scan tried, and what its name leads to now.
  void Candidate(unsigned number);
  // The first scan tried no port: there is nothing to wait for.
  bool NothingToWaitFor() const { return candidates_.empty(); }

  // What came of an attempt, by whichever scan it was made.
  void Tried(const PortAttempt& attempt);

  // Looks at every candidate's name again (under the names held now): queues on scan each one
  // worth a new attempt, and takes back a queued attempt that has not begun when its name now
  // leads elsewhere.
  void Look(ParallelScan& scan);

  // When the next port that was busy or failed is due to be tried again (MonotonicMs), infinity
  // when none is.
  double NextRetryMs() const;

 private:
  std::vector<unsigned> candidates_;       // the ports the first scan tried
  std::map<unsigned, std::string> known_;  // what each of them was when last tried
  std::map<unsigned, PortOutcome> lastOutcome_;
  std::set<std::string> tried_;           // the devices opened so far (DeviceIdentity)
  std::map<unsigned, double> retryAtMs_;  // the ports last busy or failed, and when to try again
  static constexpr double kRetryPauseMs = 1000;
};

}  // namespace cli

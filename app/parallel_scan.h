// corvane-detect's scan of many ports at once (--parallel, and the ports --wait sees appear).
//
// Each port gets a TComm of its own with the settings of the window's Comm1, and goes through the
// window scan's attempt (detector_scan::AttemptSteps). The steps of all ports are interleaved on
// the calling thread, the thread that owns every TComm: the component is used from one thread
// only, as it expects, and its monitors' synchronised calls are served when each port is closed,
// as in the window's scan.
//
// Of the ports that answer "#", the lowest COM number wins: the port the window's scan, trying
// them in order, would have found. A port's attempt is reported once no lower port is still being
// tried, so reports come in COM number order; ports above the winner are closed unfinished and
// not reported.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "comm/CommPort.h"
#include "f_PC2CorvaneDector.h"

namespace cli {

// Milliseconds on the monotonic clock the window's scan waits on.
double NowMs();

// One port attempt of the window's scan on a TComm of its own.
class PortProbe {
 public:
  // COM<number>, with the settings of model (the window's Comm1) and 9600 baud.
  PortProbe(unsigned number, const comm::TComm& model);
  ~PortProbe();  // closes the port
  PortProbe(const PortProbe&) = delete;
  PortProbe& operator=(const PortProbe&) = delete;

  // Takes the steps that are due now. True once the attempt has ended with the port closed.
  bool Step();
  bool Done() const { return attempt_.Done(); }

  // The attempt as the window's scan describes it, and how long it took; once Done.
  PortAttempt Attempt() const;
  double ElapsedMs() const { return endMs_ - startMs_; }

 private:
  std::unique_ptr<comm::TComm> port_;
  detector_scan::AttemptSteps attempt_;  // after port_, which outlives it
  double startMs_ = 0;
  double endMs_ = 0;
};

// Attempts on several ports at once.
class ParallelScan {
 public:
  // maxAtOnce 0: no limit. Each settled attempt goes to onAttempt with its time in
  // milliseconds.
  ParallelScan(const comm::TComm& model, std::size_t maxAtOnce,
               std::function<void(const PortAttempt&, double ms)> onAttempt);
  ~ParallelScan();

  // Queues an attempt on COM<number>, unless one is queued or running already. quiet: an
  // attempt that only finds the port missing again is not reported.
  void Add(unsigned number, bool quiet = false);

  // Starts queued attempts and takes every step that is due. Returns the port found, once the
  // lowest port that answered "#" is settled; every other port is closed by then.
  std::optional<unsigned> Step();

  bool Idle() const { return probes_.empty(); }
  bool Queued(unsigned number) const { return probes_.contains(number); }

  // Closes every port at once, unfinished attempts unreported.
  void CloseAll();

 private:
  struct Entry {
    std::unique_ptr<PortProbe> probe;  // empty while queued
    bool quiet = false;
  };

  const comm::TComm& model_;
  std::size_t maxAtOnce_;
  std::function<void(const PortAttempt&, double)> onAttempt_;
  std::map<unsigned, Entry> probes_;  // by COM number: the order attempts are settled in
};

}  // namespace cli

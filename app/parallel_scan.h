// corvane-detect's scan of many ports at once (--parallel, and the ports --wait sees appear):
// the window scan's attempt on a TComm per port, all stepped on the calling thread, which owns
// every TComm, as the component expects. The lowest COM number that answers "#" wins, as it would
// in the window's scan.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "comm/CommPort.h"
#include "port_attempt.h"

namespace cli {

// Whether the system refused the attempt for lack of resources (open files, memory): the port
// was not tried, and may open once other ports have closed.
bool LackOfResources(const PortAttempt& attempt);

// Attempts on several ports at once. A port the system refused for lack of resources is tried
// again once another attempt has ended; it is reported as refused only when no other attempt
// is left whose end could free what it needs (ResourcesRanOut then holds).
class ParallelScan {
 public:
  // maxAtOnce 0: no limit. Each settled attempt goes to onAttempt with its time in
  // milliseconds.
  ParallelScan(const comm::TComm& model, std::size_t maxAtOnce,
               std::function<void(const PortAttempt&, double ms)> onAttempt);
  ~ParallelScan();

  // Queues an attempt on COM<number>, unless one is queued or running already. quietIf: an
  // attempt that only finds this again (the port missing, or still busy) is not reported.
  void Add(unsigned number, std::optional<PortOutcome> quietIf = std::nullopt);

  // Starts queued attempts and takes every step that is due. A port's attempt is reported once
  // no lower port is still being tried, so reports come in COM number order. Returns the port
  // found, once the lowest port that answered "#" is settled; every other port is closed then,
  // unreported (unless KeepGoing: then each one found, one a step).
  std::optional<unsigned> Step();

  // From now on a port that answers ends nothing: Step returns it and the other attempts go on
  // (--all).
  void KeepGoing() { keepGoing_ = true; }

  bool Idle() const { return ports_.empty(); }
  // A port was reported refused for lack of resources: the scan could not try every port.
  bool ResourcesRanOut() const { return resourcesRanOut_; }
  bool Queued(unsigned number) const { return ports_.contains(number); }
  // Whether the attempt on COM<number> has begun (its port opened, or tried to).
  bool Started(unsigned number) const {
    const auto entry = ports_.find(number);
    return entry != ports_.end() && entry->second.port != nullptr;
  }
  // Takes back an attempt on COM<number> that has not begun.
  void Drop(unsigned number);

  // Closes every port at once, unfinished attempts unreported.
  void CloseAll();

 private:
  // One port: a TComm of its own and the window scan's attempt on it.
  class Port {
   public:
    // COM<number>, with the settings of model (the window's Comm1) and 9600 baud.
    Port(unsigned number, const comm::TComm& model);
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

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

  struct Entry {
    std::unique_ptr<Port> port;  // empty while queued
    std::optional<PortOutcome> quietIf;
    bool ended = false;  // its attempt's end has been counted in ended_
    // Refused for lack of resources: tried again once ended_ has passed waitEnds, or (with
    // nothing else running) at retryAtMs, as what closed ports held is given back a moment
    // after they have closed (their monitors' threads end on their own).
    std::optional<std::size_t> waitEnds;
    double retryAtMs = 0;
    int pausedRetries = kPausedRetries;
  };
  static constexpr int kPausedRetries = 10;
  static constexpr double kRetryPauseMs = 100;

  // Refused attempts are queued again while another attempt runs whose end may free resources.
  void RequeueRefused();

  const comm::TComm& model_;
  std::size_t maxAtOnce_;
  std::function<void(const PortAttempt&, double)> onAttempt_;
  std::map<unsigned, Entry> ports_;  // by COM number: the order attempts are settled in
  std::size_t ended_ = 0;            // attempts that have ended, refusals not counted
  bool resourcesRanOut_ = false;
  bool keepGoing_ = false;
};

}  // namespace cli

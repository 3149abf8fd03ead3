/*
 * Runs many port attempts side by side on the caller's thread. Add queues a port; each Step starts
 * what may start, advances the running attempts, puts refused ones back in the queue and then
 * settles ended ones from the lowest number up. Nothing here waits, so the caller has to keep
 * calling Step until a port is found or the scan is idle. The count in ended_ links the parts: a
 * refused port compares it with its own record to see whether another attempt has ended.
 */
#include "parallel_scan.h"

#include <algorithm>
#include <string>

#include "rtl/clock.h"
#include "serial/com_name.h"

namespace cli {

ParallelScan::Port::Port(unsigned number, const comm::TComm& model)
    : port_(std::make_unique<comm::TComm>(nullptr)),
      attempt_(*port_),
      startMs_(rtl::MonotonicMs()) {
  port_->CopySettingsFrom(model);
  port_->SetDeviceName(serial::ComName(number));
  port_->SetBaudRate(comm::cbr9600);
}

bool ParallelScan::Port::Step() {
  if (attempt_.Done()) return true;
  if (!attempt_.Step()) return false;
  // Taken only on the step that ends the attempt, so the time spent behind lower ports that are
  // still running is not counted.
  endMs_ = rtl::MonotonicMs();
  return true;
}

PortAttempt ParallelScan::Port::Attempt() const {
  return detector_scan::Describe(attempt_.Result(), port_->DeviceName());
}

ParallelScan::ParallelScan(const comm::TComm& model, std::size_t maxAtOnce,
                           std::function<void(const PortAttempt&, double)> onAttempt)
    : model_(model), maxAtOnce_(maxAtOnce), onAttempt_(std::move(onAttempt)) {}

ParallelScan::~ParallelScan() { CloseAll(); }

void ParallelScan::Add(unsigned number, std::optional<PortOutcome> quietIf) {
  if (!ports_.contains(number)) ports_[number].quietIf = quietIf;
}

bool LackOfResources(const PortAttempt& attempt) {
  return attempt.errorCode == static_cast<std::int32_t>(winapi::ERROR_TOO_MANY_OPEN_FILES) ||
         attempt.errorCode == static_cast<std::int32_t>(winapi::ERROR_NOT_ENOUGH_MEMORY);
}

void ParallelScan::RequeueRefused() {
  const bool othersRunning = std::any_of(ports_.begin(), ports_.end(), [](const auto& p) {
    return p.second.port && !p.second.port->Done();
  });
  for (auto& [number, entry] : ports_) {
    if (!entry.port || !entry.port->Done() || entry.ended) continue;
    if (LackOfResources(entry.port->Attempt())) {
      if (othersRunning) {
        entry.port.reset();
        // With ended_ at 4, the port stays queued until the count reaches 5.
        entry.waitEnds = ended_;
        continue;
      }
      // Nothing else runs whose end could help, so only time can: up to 10 retries at least 100 ms
      // apart, then the refusal stands and is reported.
      if (entry.pausedRetries > 0) {
        --entry.pausedRetries;
        entry.port.reset();
        entry.waitEnds.reset();
        entry.retryAtMs = rtl::MonotonicMs() + kRetryPauseMs;
        continue;
      }
      resourcesRanOut_ = true;
    }
    // An ended attempt can stay in the map over many steps, behind a lower port; the flag keeps it
    // from being counted again.
    entry.ended = true;
    ++ended_;
  }
}

std::optional<unsigned> ParallelScan::Step() {
  std::size_t running = 0;
  for (auto& [number, entry] : ports_) {
    if (!entry.port) {
      if (maxAtOnce_ != 0 && running >= maxAtOnce_) continue;
      // Refused for lack of resources: tried again once another attempt has ended since, or
      // after a pause.
      if (entry.waitEnds && *entry.waitEnds == ended_) continue;
      if (rtl::MonotonicMs() < entry.retryAtMs) continue;
      entry.port = std::make_unique<Port>(number, model_);
    }
    if (!entry.port->Step()) ++running;
  }
  RequeueRefused();
  // Settle from the lowest port up, as far as the attempts have ended.
  while (!ports_.empty()) {
    auto lowest = ports_.begin();
    Entry& entry = lowest->second;
    // With COM3 and COM5 ended and COM4 still running, COM3 is settled and COM5 waits.
    if (!entry.port || !entry.port->Done()) break;
    const unsigned number = lowest->first;
    // Copied out, because the erase below destroys the port.
    const PortAttempt attempt = entry.port->Attempt();
    const double ms = entry.port->ElapsedMs();
    // An empty quietIf equals no outcome, so such a port is always reported.
    const bool quiet = entry.quietIf == attempt.outcome;
    ports_.erase(lowest);
    if (!quiet && onAttempt_) onAttempt_(attempt, ms);
    if (attempt.outcome == PortOutcome::Found) {
      if (!keepGoing_) CloseAll();
      return number;
    }
  }
  return std::nullopt;
}

void ParallelScan::Drop(unsigned number) {
  if (!Started(number)) ports_.erase(number);
}

void ParallelScan::CloseAll() { ports_.clear(); }

}  // namespace cli

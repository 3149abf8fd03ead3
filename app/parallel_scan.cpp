#include "parallel_scan.h"

#include <string>

#include "rtl/clock.h"
#include "serial/com_name.h"

namespace cli {

double NowMs() { return rtl::MonotonicDays() * rtl::MSecsPerDay; }

PortProbe::PortProbe(unsigned number, const comm::TComm& model)
    : port_(std::make_unique<comm::TComm>(nullptr)), attempt_(*port_), startMs_(NowMs()) {
  port_->CopySettingsFrom(model);
  port_->SetDeviceName(serial::ComName(number));
  port_->SetBaudRate(comm::cbr9600);
}

PortProbe::~PortProbe() { port_->Close(); }

bool PortProbe::Step() {
  if (attempt_.Done()) return true;
  if (!attempt_.Step()) return false;
  endMs_ = NowMs();
  return true;
}

PortAttempt PortProbe::Attempt() const {
  return detector_scan::Describe(attempt_.Result(), port_->DeviceName());
}

ParallelScan::ParallelScan(const comm::TComm& model, std::size_t maxAtOnce,
                           std::function<void(const PortAttempt&, double)> onAttempt)
    : model_(model), maxAtOnce_(maxAtOnce), onAttempt_(std::move(onAttempt)) {}

ParallelScan::~ParallelScan() { CloseAll(); }

void ParallelScan::Add(unsigned number, bool quiet) {
  if (!probes_.contains(number)) probes_[number].quiet = quiet;
}

std::optional<unsigned> ParallelScan::Step() {
  std::size_t running = 0;
  for (auto& [number, entry] : probes_) {
    if (!entry.probe) {
      if (maxAtOnce_ != 0 && running >= maxAtOnce_) continue;
      entry.probe = std::make_unique<PortProbe>(number, model_);
    }
    if (!entry.probe->Step()) ++running;
  }
  // Settle from the lowest port up, as far as the attempts have ended.
  while (!probes_.empty()) {
    auto lowest = probes_.begin();
    Entry& entry = lowest->second;
    if (!entry.probe || !entry.probe->Done()) break;
    const unsigned number = lowest->first;
    const PortAttempt attempt = entry.probe->Attempt();
    const double ms = entry.probe->ElapsedMs();
    const bool quiet = entry.quiet && attempt.outcome == PortOutcome::NoSuchPort;
    probes_.erase(lowest);
    if (!quiet && onAttempt_) onAttempt_(attempt, ms);
    if (attempt.outcome == PortOutcome::Found) {
      CloseAll();
      return number;
    }
  }
  return std::nullopt;
}

void ParallelScan::CloseAll() { probes_.clear(); }

}  // namespace cli

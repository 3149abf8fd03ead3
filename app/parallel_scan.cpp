#include "parallel_scan.h"

#include <string>

#include "rtl/clock.h"
#include "serial/com_name.h"

namespace cli {

using detector_scan::kAnswer;
using detector_scan::kAnswerWaitMs;
using detector_scan::kClosingPauseMs;
using detector_scan::kFirstProbe;
using detector_scan::kSecondProbe;

double NowMs() { return rtl::MonotonicDays() * rtl::MSecsPerDay; }

namespace {

// The window's Comm1 as the scan uses it: its stored settings, at 9600 baud.
void ConfigureLike(comm::TComm& port, const comm::TComm& model) {
  port.SetMonitorEvents(model.MonitorEvents());
  port.SetOptions(model.Options());
  port.SetParity(model.Parity());
  port.SetStopbits(model.Stopbits());
  port.SetDatabits(model.Databits());
  port.SetFlowControl(model.FlowControl());
  port.SetReadBufSize(model.ReadBufSize());
  port.SetWriteBufSize(model.WriteBufSize());
  port.SetCharsTimeOut(model.CharsTimeOut());
  port.EventChars()->SetXonChar(model.EventChars()->XonChar());
  port.EventChars()->SetXoffChar(model.EventChars()->XoffChar());
  port.SetBaudRate(comm::cbr9600);
}

}  // namespace

PortProbe::PortProbe(unsigned number, const comm::TComm& model)
    : port_(std::make_unique<comm::TComm>(nullptr)), startMs_(NowMs()) {
  port_->SetDeviceName(serial::ComName(number));
  ConfigureLike(*port_, model);
}

PortProbe::~PortProbe() { port_->Close(); }

// The window's attempt, cut where it would wait. Each step is the code of AttemptPort and Probe
// between two waits, in the same order, so the two take the same decisions on the same device.
bool PortProbe::Step() {
  try {
    switch (stage_) {
      case Stage::Opening:
        port_->Open();
        Send(kFirstProbe);
        stage_ = Stage::FirstAnswer;
        break;
      case Stage::FirstAnswer:
        if (!AnswerDue()) break;
        if (port_->InputCount() > 0) {
          TakeAnswer();
          result_.found = reply_ == kAnswer;
          BeginPause();
        } else {
          // Only a port that stayed silent gets the second probe.
          Send(kSecondProbe);
          stage_ = Stage::SecondAnswer;
        }
        break;
      case Stage::SecondAnswer:
        if (!AnswerDue()) break;
        if (port_->InputCount() > 0) {
          TakeAnswer();
          result_.found = reply_ == kAnswer;
        }
        BeginPause();
        break;
      case Stage::ClosingPause:
        if (!(NowMs() > deadlineMs_)) break;
        port_->Close();
        endMs_ = NowMs();
        stage_ = Stage::Done;
        break;
      case Stage::Done:
        break;
    }
  } catch (...) {
    Fail();
  }
  return Done();
}

void PortProbe::Send(char probe) {
  reply_ = probe;
  port_->Write(&reply_, 1);
  deadlineMs_ = NowMs() + kAnswerWaitMs;
}

bool PortProbe::AnswerDue() {
  if (NowMs() > deadlineMs_) return true;  // time is tested before the byte count
  const std::int32_t count = port_->InputCount();
  if (count > 0) return true;
  if (count < 0 && port_->IsOpen()) result_.hungUp = true;  // its device has gone
  return false;
}

void PortProbe::TakeAnswer() {
  port_->Read(&reply_, 1);
  port_->Close();  // drops the rest of the answer
  result_.answered = true;
}

void PortProbe::Fail() {
  result_.openAtFailure = port_->IsOpen();
  result_.failure = std::current_exception();
  BeginPause();
}

void PortProbe::BeginPause() {
  result_.reply = reply_;
  deadlineMs_ = NowMs() + kClosingPauseMs;
  stage_ = Stage::ClosingPause;
}

PortAttempt PortProbe::Attempt() const {
  return detector_scan::Describe(result_, port_->DeviceName());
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

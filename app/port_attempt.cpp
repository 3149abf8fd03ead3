#include "port_attempt.h"

#include <algorithm>

#include "port_names.h"
#include "rtl/clock.h"
#include "serial/serial.h"

namespace detector_scan {

bool AttemptSteps::Step() {
  for (;;) {
    switch (stage_) {
      case Stage::Opening:
      case Stage::FirstAnswer:
      case Stage::SecondAnswer:
        try {
          if (!StepBeforePause()) return false;
        } catch (...) {
          // Whatever failed, this port is not it: the attempt ends with its closing part and the
          // scan moves on. The exception is kept only to be described.
          result_.openAtFailure = port_.IsOpen();
          result_.failure = std::current_exception();
          BeginPause();
        }
        break;
      case Stage::ClosingPause:
        if (!(rtl::MonotonicMs() > deadlineMs_)) return false;
        port_.Close();
        stage_ = Stage::Done;
        break;
      case Stage::Done:
        return true;
    }
  }
}

bool AttemptSteps::StepBeforePause() {
  switch (stage_) {
    case Stage::Opening:
      // Reported with the attempt: the device this opening reaches, named as it was then.
      result_.path = port_names::PathOf(port_.DeviceName()).value_or("");
      port_.Open();
      Send(kFirstProbe);
      stage_ = Stage::FirstAnswer;
      return true;
    case Stage::FirstAnswer:
      if (!AnswerDue()) return false;
      if (TakeAnswer()) {
        result_.found = reply_ == kAnswer;
        BeginPause();
      } else {
        // Only a port that stayed silent gets the second probe: after any other byte the port
        // is closed already, and that device is not the one we look for.
        Send(kSecondProbe);
        stage_ = Stage::SecondAnswer;
      }
      return true;
    case Stage::SecondAnswer:
      if (!AnswerDue()) return false;
      if (TakeAnswer()) result_.found = reply_ == kAnswer;
      BeginPause();
      return true;
    case Stage::ClosingPause:
    case Stage::Done:
      break;
  }
  return true;
}

double AttemptSteps::MsLeft() const { return std::max(0.0, deadlineMs_ - rtl::MonotonicMs()); }

namespace {

// A transfer that did nothing because the system refused it, as the component's errors read:
// the attempt ends as a port that could not be used, with the system's code, instead of going
// on as if the probe had gone out or the reply buffer held an answer. A transfer that is still
// pending is no failure.
void RaiseForRefusedTransfer(const comm::TComm& port, winapi::DWORD error, const char* text) {
  comm::RaiseCommError(port.DeviceName() + ":" + text, rtl::RangeChecked<std::int32_t>(error));
}

}  // namespace

void AttemptSteps::Send(char probe) {
  reply_ = probe;
  if (port_.Write(&reply_, 1) != 1 && port_.WriteError() != 0)
    RaiseForRefusedTransfer(port_, port_.WriteError(), "Error writing the probe");
  deadlineMs_ = rtl::MonotonicMs() + kAnswerWaitMs;
}

bool AttemptSteps::AnswerDue() {
  if (rtl::MonotonicMs() > deadlineMs_) return true;  // time is tested before the byte count
  const std::int32_t count = port_.InputCount();
  if (count > 0) return true;
  if (count < 0 && port_.IsOpen()) result_.hungUp = true;  // its count unreadable: gone
  return false;
}

bool AttemptSteps::TakeAnswer() {
  if (port_.InputCount() <= 0) return false;
  if (port_.Read(&reply_, 1) != 1) {
    if (port_.ReadError() != 0)
      RaiseForRefusedTransfer(port_, port_.ReadError(), "Error reading the answer");
    // A read that completed with nothing, whatever the count said, is no answer (yet); a
    // pending one (Windows) brings the byte into reply_ by the Close below.
    if (!port_.ReadIsPending()) return false;
  }
  port_.Close();  // drops the rest of the answer
  result_.answered = true;
  return true;
}

void AttemptSteps::BeginPause() {
  result_.reply = reply_;
  deadlineMs_ = rtl::MonotonicMs() + kClosingPauseMs;
  stage_ = Stage::ClosingPause;
}

namespace {

// The platform's error codes an opening can fail with (serial.h names them), as ECommError
// carries them.
constexpr std::int32_t Code(winapi::DWORD error) { return static_cast<std::int32_t>(error); }
constexpr std::int32_t kComponentRefusal = -1;  // "Invalid device handle, access denied"

// Why an exception ended a port attempt, in the terms of PortOutcome.
void ClassifyFailure(const AttemptResult& result, PortAttempt& attempt) {
  try {
    std::rethrow_exception(result.failure);
  } catch (const comm::ECommError& error) {
    attempt.errorCode = error.ErrorCode;
    attempt.message = error.what();
    if (!result.openAtFailure) {
      switch (error.ErrorCode) {
        case Code(winapi::ERROR_FILE_NOT_FOUND):
        case Code(winapi::ERROR_PATH_NOT_FOUND):
          attempt.outcome = PortOutcome::NoSuchPort;
          return;
        case Code(winapi::ERROR_ACCESS_DENIED):
          attempt.outcome = PortOutcome::BusyOrDenied;
          return;
        case kComponentRefusal:                  // opened, but not a character device
        case Code(winapi::ERROR_NOT_SUPPORTED):  // no line at all (/dev/ptmx), never opened
          attempt.outcome = PortOutcome::NotSerial;
          return;
        default:
          break;
      }
    } else if (error.ErrorCode == Code(winapi::ERROR_INVALID_FUNCTION) ||
               error.ErrorCode == Code(winapi::ERROR_NOT_SUPPORTED)) {
      // A character device that refuses the serial settings (a null device, a printer).
      attempt.outcome = PortOutcome::NotSerial;
      return;
    }
    attempt.outcome = PortOutcome::Failed;
  } catch (const std::exception& error) {
    attempt.outcome = PortOutcome::Failed;
    attempt.message = error.what();
  } catch (...) {
    attempt.outcome = PortOutcome::Failed;
  }
}

}  // namespace

PortAttempt Describe(const AttemptResult& result, const std::string& deviceName) {
  PortAttempt attempt;
  attempt.deviceName = deviceName;
  attempt.path = result.path;
  if (result.hungUp && !result.answered) {
    // What failed once the device had gone (the second probe's write) is for its going.
    attempt.outcome = PortOutcome::HungUp;
  } else if (result.failure) {
    ClassifyFailure(result, attempt);
  } else if (result.answered) {
    attempt.outcome = result.found ? PortOutcome::Found : PortOutcome::OtherAnswer;
    attempt.reply = static_cast<unsigned char>(result.reply);
  } else {
    attempt.outcome = result.hungUp ? PortOutcome::HungUp : PortOutcome::NoAnswer;
  }
  return attempt;
}

}  // namespace detector_scan

// One port attempt of the scan: open, "?", the answer wait, "M" when nothing came back, the
// answer wait, the closing pause, close. The window's scan takes the steps of one attempt on
// Comm1; corvane-detect --parallel takes the steps of many attempts in turn.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "comm/CommPort.h"

// What one port attempt came to. The window shows none of it; a caller that explains its ports
// to the user (corvane-detect --verbose) reads it through the form's OnPortAttempt.
enum class PortOutcome {
  Found,         // the first answer byte was "#"
  NoSuchPort,    // the device does not exist (error 2, or 3 for a path that leads nowhere)
  BusyOrDenied,  // error 5: another program holds the port, or the user may not open it
  NotSerial,     // the name opens something that is not a serial device
  NoAnswer,      // opened; nothing came back to "?" or to "M"
  HungUp,        // opened; then the device went away (its status could no longer be read)
  OtherAnswer,   // the first answer byte was not "#"
  Failed,        // any other failure; message says which
};

struct PortAttempt {
  std::string deviceName;  // as the port held it: "COM3"
  PortOutcome outcome = PortOutcome::Failed;
  std::int32_t errorCode = 0;  // the ECommError's code when an exception ended the attempt
  std::string message;         // that exception's message, else empty
  unsigned char reply = 0;     // the answer byte (Found, OtherAnswer)
  std::string path;  // the path or device the name led to when the port was opened, else empty
  friend bool operator==(const PortAttempt&, const PortAttempt&) = default;
};

namespace detector_scan {

// "?", then "M" when nothing came back to it, each followed by a wait of up to kAnswerWaitMs for
// the first byte; "#" is the answer. Every attempt ends with the closing pause.
inline constexpr char kFirstProbe = '?';
inline constexpr char kSecondProbe = 'M';
inline constexpr char kAnswer = '#';
inline constexpr double kAnswerWaitMs = 500;
inline constexpr double kClosingPauseMs = 100;

// What one port attempt left behind.
struct AttemptResult {
  bool found = false;
  bool answered = false;       // a byte was read; reply holds it
  char reply = 0;              // the reply buffer at the end
  bool openAtFailure = false;  // the device had been opened when the exception came
  bool hungUp = false;         // the open device went away during an answer wait
  std::exception_ptr failure;  // the exception that cut the attempt short, if one did
  std::string path;            // where the port's name led when it was opened (port_names.h)
};

// One attempt on a port that is closed when it begins, and closed again when it has ended. Its
// waits are deadlines on the monotonic clock: Step never waits, so its caller chooses how to
// spend the time between two looks.
class AttemptSteps {
 public:
  explicit AttemptSteps(comm::TComm& port) : port_(port) {}
  AttemptSteps(const AttemptSteps&) = delete;
  AttemptSteps& operator=(const AttemptSteps&) = delete;

  // Takes every step that is due, up to a wait that has not ended yet. An exception from the
  // opening or the probes ends the attempt with its closing part. True once the attempt has
  // ended.
  bool Step();
  bool Done() const { return stage_ == Stage::Done; }

  // Milliseconds until the wait in progress runs out (0 once it has).
  double MsLeft() const;

  const AttemptResult& Result() const { return result_; }

 private:
  enum class Stage { Opening, FirstAnswer, SecondAnswer, ClosingPause, Done };

  bool StepBeforePause();  // one step of the opening and the probes; false while waiting
  void Send(char probe);
  bool AnswerDue();   // the answer wait is over: a byte came, or the time ran out
  bool TakeAnswer();  // reads the first byte, if one could be read, and closes the port
  void BeginPause();

  comm::TComm& port_;
  AttemptResult result_;
  char reply_ = kFirstProbe;  // the reply buffer; outlives every transfer, which Close ends
  Stage stage_ = Stage::Opening;
  double deadlineMs_ = 0;  // on the monotonic clock (rtl::MonotonicMs)
};

// The scan's reading of an attempt, as OnPortAttempt receives it.
PortAttempt Describe(const AttemptResult& result, const std::string& deviceName);

}  // namespace detector_scan

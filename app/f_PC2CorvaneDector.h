// The detector's window: auto-detect switch, port box, start button, status label, and the
// serial port component that the port scan drives.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "comm/CommPort.h"
#include "rtl/classes.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

// What one port attempt of the scan came to. The window shows none of it; a caller that explains
// its ports to the user (corvane-detect --verbose) reads it through OnPortAttempt.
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
  std::string deviceName;  // as Comm1 held it: "COM3"
  PortOutcome outcome = PortOutcome::Failed;
  std::int32_t errorCode = 0;  // the ECommError's code when an exception ended the attempt
  std::string message;         // that exception's message, else empty
  unsigned char reply = 0;     // the answer byte (Found, OtherAnswer)
  friend bool operator==(const PortAttempt&, const PortAttempt&) = default;
};

// The scan's probe sequence: "?", then "M" when nothing came back to it, each followed by a wait
// of up to kAnswerWaitMs for the first byte; "#" is the answer. Every attempt ends with the
// closing pause. corvane-detect --parallel runs the same sequence on many ports at once.
namespace detector_scan {
// The ports an automatic scan tries, and the port box lists: COM1 to COM16.
inline constexpr int kFirstAutoPort = 1;
inline constexpr int kLastAutoPort = 16;

inline constexpr char kFirstProbe = '?';
inline constexpr char kSecondProbe = 'M';
inline constexpr char kAnswer = '#';
inline constexpr double kAnswerWaitMs = 500;
inline constexpr double kClosingPauseMs = 100;

// What one port attempt left behind, as the scan keeps it.
struct AttemptResult {
  bool found = false;
  bool answered = false;       // a byte was read; reply holds it
  char reply = 0;              // the reply buffer at the end
  bool openAtFailure = false;  // the device had been opened when the exception came
  bool hungUp = false;         // the open device went away during an answer wait
  std::exception_ptr failure;  // the exception that cut the attempt short, if one did
};

// The scan's reading of an attempt, as OnPortAttempt receives it.
PortAttempt Describe(const AttemptResult& result, const std::string& deviceName);
}  // namespace detector_scan

class TfPC2CorvaneDetector : public vcl::TForm {
 public:  // the window's parts, in the order of its stored layout's fields
  vcl::TLabel* lbCOMPort;
  vcl::TCheckBox* cbAutoSelectCOMPort;
  vcl::TComboBox* cbPort;
  vcl::TButton* btCheck;
  vcl::TLabel* lbPrompt;
  comm::TComm* Comm1;

  void cbAutoSelectCOMPortClick(rtl::TObject* Sender);
  void btCheckClick(rtl::TObject* Sender);

 public:
  // Builds the window and its six components from the stored layout.
  explicit TfPC2CorvaneDetector(rtl::TComponent* Owner);
  ~TfPC2CorvaneDetector() override;

  // The port scan: tries COM1 to COM16 (auto-detect) or the one port the port box names, and
  // reports "Found Corvane at COMn." or "Failed!" in the status label. True when a port
  // answered "#".
  bool DetectConnection();

  // Called by the scan after each port attempt, once the port is closed again; empty in the
  // window. Like the scan's steps around the attempt, it runs outside the attempt's protection:
  // an exception from it ends the scan.
  std::function<void(const PortAttempt&)> OnPortAttempt;
};

// The program's window, set when the application creates it.
extern TfPC2CorvaneDetector* fPC2CorvaneDetector;

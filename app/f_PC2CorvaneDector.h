// The detector's window: auto-detect switch, port box, start button, status label, and the
// serial port component that the port scan drives.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "comm/CommPort.h"
#include "port_attempt.h"
#include "rtl/classes.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace detector_scan {
// The ports an automatic scan tries, and the port box lists: COM1 to COM16.
inline constexpr int kFirstAutoPort = 1;
inline constexpr int kLastAutoPort = 16;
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
  // answered "#". The COM names hold still while it runs (port_names.h): each leads to the
  // device it led to when the scan began.
  bool DetectConnection();

  // The ports the automatic scan tries, COM<first> to COM<last>; COM1 to COM16 unless a caller
  // sets others (corvane-detect --ports).
  void SetAutoPorts(std::int32_t first, std::int32_t last);

  // Called by the scan after each port attempt, once the port is closed again; empty in the
  // window. Like the scan's steps around the attempt, it runs outside the attempt's protection:
  // an exception from it ends the scan.
  std::function<void(const PortAttempt&)> OnPortAttempt;

 private:
  std::int32_t firstAutoPort_;
  std::int32_t lastAutoPort_;
};

// The program's window, set when the application creates it.
extern TfPC2CorvaneDetector* fPC2CorvaneDetector;

// The detector's window: auto-detect switch, port box, start button, status label, and the
// serial port component that the port scan drives.
#pragma once

#include <functional>

#include "comm/CommPort.h"
#include "port_attempt.h"
#include "port_scan.h"
#include "rtl/classes.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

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

  // The port scan (port_scan.h) on Comm1, shown by the window (ScanFace): tries COM1 to COM16
  // (auto-detect) or the one port the port box names, and reports "Found Corvane at COMn." or
  // "Failed!" in the status label. True when a port answered "#". The COM names hold still
  // while it runs (port_names.h): each leads to the device it led to when the scan began.
  bool DetectConnection();

  // What the window shows of a scan on Comm1: "Detecting..." in the status label, each port's
  // name in the port box followed by one message pump (the scan's one point of message
  // handling), OnPortAttempt after each attempt, and the result in the status label. Once the
  // program catches Ctrl+C (interrupt.h), Ctrl+C ends the scan when the port is closed again.
  // corvane-detect shows its scans on its window (without a display) through it too.
  class ScanFace : public detector_scan::ScanFace {
   public:
    explicit ScanFace(TfPC2CorvaneDetector& form) : form_(form) {}
    void Started() override;
    void Trying(comm::TComm& port) override;
    bool Tried(const PortAttempt& attempt) override;
    void Ended(const detector_scan::ScanResult& result) override;

   private:
    TfPC2CorvaneDetector& form_;
  };

  // Called by the scan after each port attempt, once the port is closed again; empty in the
  // window. Like the scan's steps around the attempt, it runs outside the attempt's protection:
  // an exception from it ends the scan.
  std::function<void(const PortAttempt&)> OnPortAttempt;
};

// The program's window, set when the application creates it.
extern TfPC2CorvaneDetector* fPC2CorvaneDetector;

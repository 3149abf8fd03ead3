#include "f_PC2CorvaneDector.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "f_PC2CorvaneDector_layout.h"
#include "rtl/clock.h"
#include "rtl/convert.h"
#include "rtl/exceptions.h"
#include "serial/com_name.h"
#include "serial/serial.h"

TfPC2CorvaneDetector* fPC2CorvaneDetector = nullptr;

namespace {

using namespace detector_layout;

// ---------------------------------------------------------------------------------------------
// Turning the layout into components.

template <class Control>
void Place(Control& control, vcl::TForm& form, const char* name, const Bounds& b) {
  control.SetName(name);
  control.SetBounds(b.left, b.top, b.width, b.height);
  control.SetParent(&form);
}

vcl::TLabel* MakeLabel(vcl::TForm& form, const LabelLayout& layout) {
  auto* label = new vcl::TLabel(&form);  // owned by the form
  Place(*label, form, layout.name, layout.bounds);
  label->SetAutoSize(layout.autoSize);
  label->SetAlignment(layout.alignment);
  label->SetCaption(layout.caption);
  return label;
}

vcl::TCheckBox* MakeCheckBox(vcl::TForm& form, const CheckBoxLayout& layout) {
  auto* box = new vcl::TCheckBox(&form);  // owned by the form
  Place(*box, form, layout.name, layout.bounds);
  box->SetTabOrder(layout.tabOrder);
  box->SetAlignment(layout.alignment);
  box->SetCaption(layout.caption);
  box->SetChecked(layout.checked);  // runs no handler: the layout is being read
  return box;
}

vcl::TComboBox* MakeComboBox(vcl::TForm& form, const ComboBoxLayout& layout) {
  auto* box = new vcl::TComboBox(&form);  // owned by the form
  Place(*box, form, layout.name, layout.bounds);
  box->SetTabOrder(layout.tabOrder);
  box->SetStyle(layout.style);
  box->SetSorted(layout.sorted);
  box->SetItemHeight(layout.itemHeight);
  box->SetDropDownCount(layout.dropDownCount);
  std::vector<std::string> items;
  for (int port = layout.firstItemPort; port <= layout.lastItemPort; ++port)
    items.push_back(serial::ComName(port));
  box->SetItems(items);
  box->SetText(layout.text);
  box->SetEnabled(layout.enabled);
  return box;
}

vcl::TButton* MakeButton(vcl::TForm& form, const ButtonLayout& layout) {
  auto* button = new vcl::TButton(&form);  // owned by the form
  Place(*button, form, layout.name, layout.bounds);
  button->SetTabOrder(layout.tabOrder);
  button->SetCaption(layout.caption);
  button->SetHint(layout.hint);
  button->SetShowHint(layout.showHint);
  return button;
}

comm::TComm* MakeComm(vcl::TForm& form, const CommLayout& layout) {
  auto* port = new comm::TComm(&form);  // owned by the form
  port->SetName(layout.name);
  port->SetDeviceName(layout.deviceName);
  port->SetMonitorEvents(layout.monitorEvents);
  port->SetOptions(layout.options);
  return port;
}

// ---------------------------------------------------------------------------------------------
// The port scan's pieces.

// What follows the first count characters of a control's text. Windows hands the text over in
// its single-byte code page, one byte a character; elsewhere it is UTF-8, where a character is a
// lead byte and the continuation bytes (10xxxxxx) after it.
std::string_view AfterCharacters(std::string_view text, int count) {
  std::size_t at = 0;
  for (int n = 0; n < count; ++n) {
    if (at >= text.size()) return {};
    ++at;
#ifndef _WIN32
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
#endif
  }
  return at < text.size() ? text.substr(at) : std::string_view{};
}

using detector_scan::AttemptResult;
using detector_scan::kAnswer;
using detector_scan::kAnswerWaitMs;
using detector_scan::kClosingPauseMs;
using detector_scan::kFirstAutoPort;
using detector_scan::kFirstProbe;
using detector_scan::kLastAutoPort;
using detector_scan::kSecondProbe;

// The waits run on the monotonic clock, so a change of the wall clock neither stretches nor
// cuts them. Both are busy loops: they neither sleep nor handle messages.
// hungUp is set when the open port's count could not be read: its device has gone.
void AwaitAnswer(comm::TComm& port, bool& hungUp) {
  const double deadline = rtl::MonotonicDays() + rtl::MSecsToDays(kAnswerWaitMs);
  for (;;) {
    if (rtl::MonotonicDays() > deadline) return;  // time is tested before the byte count
    const std::int32_t count = port.InputCount();
    if (count > 0) return;
    if (count < 0 && port.IsOpen()) hungUp = true;
  }
}

void ClosingPause() {
  const double deadline = rtl::MonotonicDays() + rtl::MSecsToDays(kClosingPauseMs);
  while (!(rtl::MonotonicDays() > deadline)) {
  }
}

// One probe: sends it, waits for an answer and takes its first byte (the port is then closed,
// dropping the rest). Returns whether a byte was read; reply holds it, or still the probe.
bool Probe(comm::TComm& port, char& reply, char probe, bool& hungUp) {
  reply = probe;
  port.Write(&reply, 1);
  AwaitAnswer(port, hungUp);
  if (port.InputCount() <= 0) return false;
  port.Read(&reply, 1);
  port.Close();
  return true;
}

// One port attempt, entered with the port closed and left with it closed. Filling its result
// costs nothing that could fail, so an attempt runs and takes as long as it would without it.
AttemptResult AttemptPort(comm::TComm& port) {
  AttemptResult result;
  char reply = kFirstProbe;  // the reply buffer; outlives every transfer, which Close ends
  try {
    port.Open();
    result.answered = Probe(port, reply, kFirstProbe, result.hungUp);
    if (reply == kAnswer) {
      result.found = true;
    } else if (!result.answered) {
      // Only a port that stayed silent gets the second probe: after any other byte the port is
      // closed already, and that device is not the one we look for.
      result.answered = Probe(port, reply, kSecondProbe, result.hungUp);
      result.found = reply == kAnswer;
    }
  } catch (...) {
    // Whatever failed, this port is not it: the attempt ends with its closing part below and the
    // scan moves on. The exception is kept only for OnPortAttempt.
    result.openAtFailure = port.IsOpen();
    result.failure = std::current_exception();
  }
  result.reply = reply;
  ClosingPause();
  port.Close();
  return result;
}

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

PortAttempt DescribeAttempt(const AttemptResult& result, const std::string& deviceName) {
  PortAttempt attempt;
  attempt.deviceName = deviceName;
  if (result.failure) {
    ClassifyFailure(result, attempt);
  } else if (result.answered) {
    attempt.outcome = result.found ? PortOutcome::Found : PortOutcome::OtherAnswer;
    attempt.reply = static_cast<unsigned char>(result.reply);
  } else {
    attempt.outcome = result.hungUp ? PortOutcome::HungUp : PortOutcome::NoAnswer;
  }
  return attempt;
}

}  // namespace

TfPC2CorvaneDetector::TfPC2CorvaneDetector(rtl::TComponent* Owner) : vcl::TForm(Owner) {
  SetName("fPC2CorvaneDetector");
  SetCaption(kForm.caption);
  SetLeftTop(kForm.left, kForm.top);
  SetClientSize(kForm.clientWidth, kForm.clientHeight);
  SetBorderStyle(kForm.borderStyle);
  SetBorderIcons(kForm.borderIcons);
  SetPosition(kForm.position);
  SetColor(kForm.color);
  SetFont({.name = kForm.fontName, .height = kForm.fontHeight, .color = kForm.fontColor});
  SetPixelsPerInch(kForm.pixelsPerInch);
  SetTextHeight(kForm.textHeight);

  lbCOMPort = MakeLabel(*this, kLbCOMPort);
  lbPrompt = MakeLabel(*this, kLbPrompt);
  cbAutoSelectCOMPort = MakeCheckBox(*this, kCbAutoSelectCOMPort);
  cbAutoSelectCOMPort->OnClick = [this](rtl::TObject* sender) { cbAutoSelectCOMPortClick(sender); };
  cbPort = MakeComboBox(*this, kCbPort);
  btCheck = MakeButton(*this, kBtCheck);
  btCheck->OnClick = [this](rtl::TObject* sender) { btCheckClick(sender); };
  Comm1 = MakeComm(*this, kComm1);
}

TfPC2CorvaneDetector::~TfPC2CorvaneDetector() {
  if (fPC2CorvaneDetector == this) fPC2CorvaneDetector = nullptr;
}

void TfPC2CorvaneDetector::cbAutoSelectCOMPortClick(rtl::TObject*) {
  cbPort->SetEnabled(!cbAutoSelectCOMPort->Checked());
}

void TfPC2CorvaneDetector::btCheckClick(rtl::TObject*) { DetectConnection(); }

bool TfPC2CorvaneDetector::DetectConnection() {
  lbPrompt->SetCaption("Detecting...");
  bool found = false;

  std::int32_t firstPort = kFirstAutoPort;
  std::int32_t lastPort = kLastAutoPort;
  bool anyPort = true;
  if (!cbAutoSelectCOMPort->Checked()) {
    // Whatever the first three characters are, the rest is the port number. Text that is not
    // a port number tries no port, and the scan ends with "Failed!".
    const std::string text = cbPort->Text();
    const std::string_view number = AfterCharacters(text, 3);
    anyPort = rtl::TryStrToInt(number, lastPort);
    firstPort = lastPort;
  }

  if (anyPort) {
    for (std::int32_t port = firstPort;; ++port) {
      Comm1->SetDeviceName(serial::ComName(port));
      cbPort->SetText(Comm1->DeviceName());
      vcl::Application->ProcessMessages();  // the scan's one point of message handling
      Comm1->SetBaudRate(comm::cbr9600);
      const AttemptResult result = AttemptPort(*Comm1);
      found = result.found;
      if (OnPortAttempt) OnPortAttempt(DescribeAttempt(result, Comm1->DeviceName()));
      if (found || port == lastPort) break;  // never steps past the last port
    }
  }

  lbPrompt->SetCaption(found ? "Found Corvane at " + Comm1->DeviceName() + "." : "Failed!");
  return found;
}

PortAttempt detector_scan::Describe(const AttemptResult& result, const std::string& deviceName) {
  return DescribeAttempt(result, deviceName);
}

#include "f_PC2CorvaneDector.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "f_PC2CorvaneDector_layout.h"
#include "port_names.h"
#include "rtl/convert.h"
#include "scan_pause.h"
#include "serial/com_name.h"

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
using detector_scan::kFirstAutoPort;
using detector_scan::kLastAutoPort;

// One port attempt on the window's port, entered with it closed and left with it closed. The
// thread rests between two looks at the port and handles no message.
AttemptResult AttemptPort(comm::TComm& port) {
  detector_scan::AttemptSteps attempt(port);
  while (!attempt.Step()) detector_scan::PauseBriefly(attempt.MsLeft());
  return attempt.Result();
}

}  // namespace

TfPC2CorvaneDetector::TfPC2CorvaneDetector(rtl::TComponent* Owner)
    : vcl::TForm(Owner), firstAutoPort_(kFirstAutoPort), lastAutoPort_(kLastAutoPort) {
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

void TfPC2CorvaneDetector::SetAutoPorts(std::int32_t first, std::int32_t last) {
  firstAutoPort_ = first;
  lastAutoPort_ = last;
}

bool TfPC2CorvaneDetector::DetectConnection() {
  lbPrompt->SetCaption("Detecting...");
  bool found = false;

  std::int32_t firstPort = firstAutoPort_;
  std::int32_t lastPort = lastAutoPort_;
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
    const port_names::Hold namesHeld;
    for (std::int32_t port = firstPort;; ++port) {
      Comm1->SetDeviceName(serial::ComName(port));
      cbPort->SetText(Comm1->DeviceName());
      vcl::Application->ProcessMessages();  // the scan's one point of message handling
      Comm1->SetBaudRate(comm::cbr9600);
      const AttemptResult result = AttemptPort(*Comm1);
      found = result.found;
      if (OnPortAttempt) OnPortAttempt(detector_scan::Describe(result, Comm1->DeviceName()));
      if (found || port == lastPort) break;  // never steps past the last port
    }
  }

  lbPrompt->SetCaption(found ? "Found Corvane at " + Comm1->DeviceName() + "." : "Failed!");
  return found;
}

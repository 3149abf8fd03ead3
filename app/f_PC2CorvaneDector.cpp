/*
 * Builds the detector's window from the layout constants and ties its controls to the port scan.
 * The constructor creates the components, each owned by the form, and hooks up the two click
 * handlers. A click on the button runs DetectConnection, which hands Comm1 and a ScanFace to
 * detector_scan::Scan; the scan calls back through the face, which writes progress and result into
 * the same controls. An interrupt makes the face stop the scan, after which the click handler also
 * ends the application.
 */
#include "f_PC2CorvaneDector.h"

#include <string>
#include <vector>

#include "f_PC2CorvaneDector_layout.h"
#include "interrupt.h"
#include "serial/com_name.h"

TfPC2CorvaneDetector* fPC2CorvaneDetector = nullptr;

namespace {

using namespace detector_layout;

// ---------------------------------------------------------------------------------------------
// Turning the layout into components.

template <class Control>
void Place(Control& control, vcl::TForm& form, const char* name, const Bounds& b) {
  // Ownership, set in the control's constructor, decides who frees it; the parent set here decides
  // where it is shown, and the bounds count from the form's client area.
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
  // Both ends are included: 1 to 16 gives sixteen items, COM1 to COM16.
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

// Comm1 has no place on the form, so it gets neither bounds nor a parent and does not go through
// Place.
comm::TComm* MakeComm(vcl::TForm& form, const CommLayout& layout) {
  auto* port = new comm::TComm(&form);  // owned by the form
  port->SetName(layout.name);
  port->SetDeviceName(layout.deviceName);
  port->SetMonitorEvents(layout.monitorEvents);
  port->SetOptions(layout.options);
  return port;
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
  // Attached only after MakeCheckBox has set the checked state, as the handler uses cbPort, which
  // is not assigned until the next statement.
  cbAutoSelectCOMPort->OnClick = [this](rtl::TObject* sender) { cbAutoSelectCOMPortClick(sender); };
  cbPort = MakeComboBox(*this, kCbPort);
  btCheck = MakeButton(*this, kBtCheck);
  btCheck->OnClick = [this](rtl::TObject* sender) { btCheckClick(sender); };
  Comm1 = MakeComm(*this, kComm1);
}

TfPC2CorvaneDetector::~TfPC2CorvaneDetector() {
  if (fPC2CorvaneDetector == this) fPC2CorvaneDetector = nullptr;
}

// The port box is usable only while auto-detect is off. Nothing calls this during construction, so
// the layout's checked and enabled values must already be opposites.
void TfPC2CorvaneDetector::cbAutoSelectCOMPortClick(rtl::TObject*) {
  cbPort->SetEnabled(!cbAutoSelectCOMPort->Checked());
}

void TfPC2CorvaneDetector::btCheckClick(rtl::TObject*) {
  DetectConnection();
  // A signal the scan ended on ends the program too: the loop would not see it again.
  if (cli::Interrupted()) vcl::Application->Terminate();
}

bool TfPC2CorvaneDetector::DetectConnection() {
  ScanFace face(*this);
  // Auto-detect ignores the port box's text but overwrites it through Trying, so a later scan with
  // the box unchecked starts from the last name shown.
  if (cbAutoSelectCOMPort->Checked())
    return detector_scan::Scan(*Comm1, detector_scan::PortSpan{}, face).found.has_value();
  return detector_scan::Scan(*Comm1, cbPort->Text(), face).found.has_value();
}

void TfPC2CorvaneDetector::ScanFace::Started() { form_.lbPrompt->SetCaption("Detecting..."); }

void TfPC2CorvaneDetector::ScanFace::Trying(comm::TComm& port) {
  form_.cbPort->SetText(port.DeviceName());
  vcl::Application->ProcessMessages();  // the scan's one point of message handling
}

// The attempt is reported before the interrupt is looked at, so the last one is not lost; false
// ends the scan. The command line's Face drops this result and makes its own test, so a new stop
// condition is needed there too.
bool TfPC2CorvaneDetector::ScanFace::Tried(const PortAttempt& attempt) {
  if (form_.OnPortAttempt) form_.OnPortAttempt(attempt);
  return !cli::Interrupted();
}

// Reads only the found port, which lets the command line pass a result with an empty attempt list.
void TfPC2CorvaneDetector::ScanFace::Ended(const detector_scan::ScanResult& result) {
  form_.lbPrompt->SetCaption(detector_scan::ResultText(result.found));
}

// The window as its stored layout builds it, and its check box's handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_support.h"

namespace app_test {
namespace {

using FormLayout = DetectorTest;

// Checks the form as the fixture hands it over, before any scan has run. The first tests only read
// it: identity and window properties, ownership and order of components, then each control and the
// serial component. The last one changes state, by posting input to the headless backend and
// pumping messages so that the handlers run. Every test gets its own fixture, so the clicks in one
// cannot disturb the starting values another expects.
TEST_F(FormLayout, Window) {
  const TfPC2CorvaneDetector& f = *form_;
  EXPECT_EQ(fPC2CorvaneDetector, form_);
  EXPECT_EQ(vcl::Application->MainForm(), form_);
  EXPECT_EQ(f.Owner(), app_.get());
  EXPECT_EQ(f.Name(), "fPC2CorvaneDetector");
  EXPECT_EQ(f.Caption(), "Detect PC to Corvane Connection");
  EXPECT_EQ(f.ClientWidth(), 351);
  EXPECT_EQ(f.ClientHeight(), 117);
  EXPECT_EQ(f.Left(), 428);
  EXPECT_EQ(f.Top(), 300);
  EXPECT_EQ(f.Position(), vcl::TPosition::poDesktopCenter);
  EXPECT_EQ(f.BorderStyle(), vcl::TFormBorderStyle::bsSingle);
  EXPECT_TRUE(f.BorderIcons().systemMenu);
  EXPECT_TRUE(f.BorderIcons().minimize);
  EXPECT_FALSE(f.BorderIcons().maximize);
  EXPECT_EQ(f.Color(), vcl::TColor::clBtnFace);
  EXPECT_EQ(f.Font().name, "MS Sans Serif");
  EXPECT_EQ(f.Font().height, -11);
  EXPECT_EQ(f.Font().color, vcl::TColor::clWindowText);
  EXPECT_EQ(f.Font().charset, vcl::TFontCharset::Default);
  EXPECT_FALSE(f.Font().bold);
  EXPECT_FALSE(f.Font().italic);
  EXPECT_EQ(f.PixelsPerInch(), 96);
  EXPECT_EQ(f.TextHeight(), 13);
}

TEST_F(FormLayout, SixComponentsInTheOrderOfTheLayout) {
  const TfPC2CorvaneDetector& f = *form_;
  // Index i must mean the same component here, in the names below and in the form, so a component
  // added to the layout needs a matching entry in both arrays and a new count.
  const std::vector<rtl::TComponent*> expected{f.lbCOMPort, f.lbPrompt, f.cbAutoSelectCOMPort,
                                               f.cbPort,    f.btCheck,  f.Comm1};
  // Stops the test on a wrong count, so the loop never asks for an index the form does not have.
  ASSERT_EQ(f.ComponentCount(), 6);
  const char* names[] = {"lbCOMPort", "lbPrompt", "cbAutoSelectCOMPort",
                         "cbPort",    "btCheck",  "Comm1"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f.Component(i), expected[static_cast<size_t>(i)]);
    EXPECT_EQ(f.Component(i)->Name(), names[i]);
    EXPECT_EQ(f.Component(i)->Owner(), form_);
  }
  for (const vcl::TControl* control : f.Controls()) EXPECT_EQ(control->Parent(), form_);
  // One fewer than the components: Comm1 is owned by the form but is not a visual control.
  EXPECT_EQ(f.Controls().size(), 5u);
}

TEST_F(FormLayout, Controls) {
  struct Expected {
    const vcl::TControl* control;
    // Left, top, width, height: lbCOMPort starts at 188 and is 46 wide, so it ends at 234, 4
    // pixels before cbPort at 238.
    vcl::TRect bounds;
    int tabOrder;  // -1: takes no focus
    std::string caption;
    bool enabled;
    std::string hint;
    bool showHint;
  };
  const TfPC2CorvaneDetector& f = *form_;
  const Expected table[] = {
      {f.lbCOMPort, {188, 16, 46, 13}, -1, "COM Port", true, "", false},
      {f.lbPrompt, {100, 88, 145, 17}, -1, "", true, "", false},
      {f.cbAutoSelectCOMPort, {34, 14, 131, 17}, 0, "Auto-detect COM Port", true, "", false},
      {f.cbPort, {238, 12, 65, 21}, 1, "COM1", false, "", false},
      {f.btCheck,
       {100, 52, 145, 25},
       2,
       "Detect Connection",
       true,
       "For Corvane Ver. 2.xx, you must enter RS-232 mode.",
       true},
  };
  for (const Expected& e : table) {
    // The expectations below share their lines across all rows, so the trace names the control
    // that failed.
    SCOPED_TRACE(e.control->Name());
    EXPECT_EQ(e.control->BoundsRect(), e.bounds);
    EXPECT_EQ(e.control->TabOrder(), e.tabOrder);
    EXPECT_EQ(e.control->Caption(), e.caption);
    EXPECT_EQ(e.control->Enabled(), e.enabled);
    EXPECT_EQ(e.control->Hint(), e.hint);
    EXPECT_EQ(e.control->ShowHint(), e.showHint);
  }

  EXPECT_TRUE(f.lbCOMPort->AutoSize());
  EXPECT_EQ(f.lbCOMPort->Alignment(), vcl::TAlignment::taLeftJustify);
  EXPECT_FALSE(f.lbPrompt->AutoSize());
  EXPECT_EQ(f.lbPrompt->Alignment(), vcl::TAlignment::taCenter);

  // Goes with cbPort being disabled in the table: the two states are stored separately and have to
  // agree at the start, before the handler has run.
  EXPECT_TRUE(f.cbAutoSelectCOMPort->Checked());
  EXPECT_EQ(f.cbAutoSelectCOMPort->Alignment(), vcl::TAlignment::taRightJustify);

  EXPECT_EQ(f.cbPort->Style(), vcl::TComboBoxStyle::csDropDown);
  EXPECT_EQ(f.cbPort->Items(),
            (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
                                      "COM8", "COM9", "COM10", "COM11", "COM12", "COM13", "COM14",
                                      "COM15", "COM16"}));
  // Sorting as text would put COM10 ahead of COM2.
  EXPECT_FALSE(f.cbPort->Sorted());
  EXPECT_EQ(f.cbPort->ItemHeight(), 13);
  EXPECT_EQ(f.cbPort->DropDownCount(), 8);

  // These three only show whether a handler is assigned, not which one.
  EXPECT_TRUE(f.cbAutoSelectCOMPort->OnClick);
  EXPECT_TRUE(f.btCheck->OnClick);
  EXPECT_FALSE(f.cbPort->OnClick);
}

TEST_F(FormLayout, Comm1StoredSettingsAndTheRestAsCreated) {
  const comm::TComm& c = *form_->Comm1;
  // The comparison is case-sensitive, so this stored name differs from the "COM2" in the port
  // box's list.
  EXPECT_EQ(c.DeviceName(), "Com2");
  // The nine low bits, as many as there are handlers in the last check of this test.
  EXPECT_EQ(c.MonitorEvents().Bits(), 0x01FF);
  EXPECT_TRUE(c.Options().Empty());
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(c.BaudRate(), comm::cbr9600);
  EXPECT_EQ(c.Parity(), comm::paNone);
  EXPECT_EQ(c.Stopbits(), comm::sb10);
  EXPECT_EQ(c.Databits(), comm::da8);
  EXPECT_EQ(c.ReadBufSize(), 4096);
  EXPECT_EQ(c.WriteBufSize(), 2048);
  EXPECT_EQ(c.CharsTimeOut(), 250);
  EXPECT_EQ(c.FlowControl(), comm::fcDefault);
  // Joined into one condition, so a failure says that some handler is set but not which.
  EXPECT_FALSE(c.OnBreak() || c.OnCTS() || c.OnDSR() || c.OnError() || c.OnRing() || c.OnRLSD() ||
               c.OnRxChar() || c.OnRxFlag() || c.OnTxEmpty());
}

TEST_F(FormLayout, ApplicationStartsWithHintsOnAndTheProgramsNameAsTitle) {
  EXPECT_TRUE(vcl::Application->ShowHint());
  // The expected title is the name of this test program, so renaming the program means changing it
  // here.
  EXPECT_EQ(vcl::Application->Title(), "app_form_tests");
}

TEST_F(FormLayout, CheckBoxSwitchesThePortBoxAndLeavesItsText) {
  auto& check = *form_->cbAutoSelectCOMPort;
  auto& box = *form_->cbPort;
  // Posting only queues the click; the states change when ProcessMessages runs. The box starts
  // checked, so this first click clears it.
  vcl::headless::PostClick(check);
  vcl::Application->ProcessMessages();
  EXPECT_FALSE(check.Checked());
  EXPECT_TRUE(box.Enabled());
  EXPECT_EQ(box.Text(), "COM1");

  // The text is queued ahead of the click, so it arrives while the port box is still enabled. The
  // click then disables the box, which must keep COM9.
  vcl::headless::PostTextInput(box, "COM9");
  vcl::headless::PostClick(check);
  vcl::Application->ProcessMessages();
  EXPECT_TRUE(check.Checked());
  EXPECT_FALSE(box.Enabled());
  EXPECT_EQ(box.Text(), "COM9");

  // Enabling the box again must not bring back the stored COM1.
  vcl::headless::PostClick(check);
  vcl::Application->ProcessMessages();
  EXPECT_TRUE(box.Enabled());
  EXPECT_EQ(box.Text(), "COM9");
  EXPECT_TRUE(prompts_.empty()) << "the status label stays empty until the first scan";
}

}  // namespace
}  // namespace app_test

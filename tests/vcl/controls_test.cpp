// Forms and controls as models: ownership, parents, user input and the program's changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vcl/forms.h"
#include "vcl/headless.h"
#include "vcl/stdctrls.h"

namespace {

class CountedLabel : public vcl::TLabel {
 public:
  explicit CountedLabel(rtl::TComponent* owner) : vcl::TLabel(owner) { ++alive; }
  ~CountedLabel() override { --alive; }
  static inline int alive = 0;
};

// One call of the change observer, kept as copies so that it can be compared after the control is
// gone. The value is text whatever the property, with "true" or "false" for a switch.
struct Change {
  std::string control;
  vcl::Property property;
  std::string value;
  bool operator==(const Change&) const = default;
};

class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(form_);
    // Installed after the form is created, so the record starts with what the test itself does.
    // The observer holds this fixture's address.
    vcl::SetChangeObserver([this](const vcl::TControl& c, vcl::Property p, const std::string& v) {
      changes_.push_back({c.Name(), p, v});
    });
  }
  void TearDown() override {
    // Removed first, so that freeing the controls cannot report into the fixture and no later test
    // calls an observer whose fixture is gone.
    vcl::SetChangeObserver(nullptr);
    app_.reset();
  }

  template <class Control>
  Control* Make(const char* name) {
    auto* control = new Control(form_);  // owned by the form
    // The name is what FindControl looks up and what identifies the control in the recorded
    // changes.
    control->SetName(name);
    // Separate from ownership: the owner given to the constructor frees the control, while the
    // parent lists it in Controls().
    control->SetParent(form_);
    return control;
  }

  std::unique_ptr<vcl::TApplication> app_;
  vcl::TForm* form_ = nullptr;
  std::vector<Change> changes_;
};

TEST_F(Controls, TheFormOwnsAndFreesItsControls) {
  auto* a = Make<CountedLabel>("a");
  auto* b = Make<CountedLabel>("b");
  // Controls come in the order in which they were given their parent.
  EXPECT_EQ(form_->Controls(), (std::vector<vcl::TControl*>{a, b}));
  EXPECT_EQ(form_->FindControl("b"), b);
  EXPECT_EQ(form_->FindControl("c"), nullptr);
  EXPECT_EQ(CountedLabel::alive, 2);

  delete a;  // a control freed early leaves its owner and its parent
  EXPECT_EQ(CountedLabel::alive, 1);
  EXPECT_EQ(form_->Controls(), (std::vector<vcl::TControl*>{b}));
  // Controls() is the parent's list and ComponentCount() the owner's. Both must drop the freed
  // control, or the form would later free it a second time.
  EXPECT_EQ(form_->ComponentCount(), 1);

  // The application frees the form, which in turn frees the remaining label.
  app_.reset();
  EXPECT_EQ(CountedLabel::alive, 0);
}

TEST_F(Controls, ACheckBoxToggledByTheUserRunsItsHandler) {
  auto* box = Make<vcl::TCheckBox>("box");
  // Ticked before the handler is attached, so that the program's later change to false is a real
  // change and not a repeat of the current state.
  box->SetChecked(true);
  std::vector<bool> seen;
  rtl::TObject* sender = nullptr;
  box->OnClick = [&](rtl::TObject* s) {
    sender = s;
    // Reads the state from inside the handler. The box starts unticked, so two clicks record true
    // and then false, which shows that the tick changes before the handler runs.
    seen.push_back(box->Checked());
  };
  box->SetChecked(false);  // the program's change runs no handler
  EXPECT_TRUE(seen.empty());

  // Posting only queues the click; the box changes when ProcessMessages handles it.
  vcl::headless::PostClick(*box);
  vcl::headless::PostClick(*box);
  app_->ProcessMessages();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(sender, box);

  box->SetEnabled(false);
  vcl::headless::PostClick(*box);
  app_->ProcessMessages();
  EXPECT_EQ(seen.size(), 2u) << "a disabled check box takes no click";
  EXPECT_FALSE(box->Checked());
}

TEST_F(Controls, AButtonClickedByTheUserRunsItsHandlerUnlessDisabled) {
  auto* button = Make<vcl::TButton>("button");
  int clicks = 0;
  button->OnClick = [&](rtl::TObject*) { ++clicks; };
  vcl::headless::PostClick(*button);
  app_->ProcessMessages();
  EXPECT_EQ(clicks, 1);
  // Disabled only after the first click has been handled, so the count of 1 belongs to the enabled
  // button and must not grow.
  button->SetEnabled(false);
  vcl::headless::PostClick(*button);
  app_->ProcessMessages();
  EXPECT_EQ(clicks, 1);
}

TEST_F(Controls, AComboBoxTakesTypedTextOnlyWhileEnabled) {
  auto* box = Make<vcl::TComboBox>("box");
  box->SetItems({"COM2", "COM1", "COM10"});
  box->SetText("COM1");
  // Deliberately not one of the items, and in lower case: typed text is taken as it is, without
  // being matched to the list.
  vcl::headless::PostTextInput(*box, "com12");
  app_->ProcessMessages();
  EXPECT_EQ(box->Text(), "com12");
  EXPECT_EQ(box->Caption(), "com12");
  box->SetEnabled(false);
  vcl::headless::PostTextInput(*box, "XYZ");
  app_->ProcessMessages();
  EXPECT_EQ(box->Text(), "com12");
  // Neither sorted nor extended by the typed text.
  EXPECT_EQ(box->Items(), (std::vector<std::string>{"COM2", "COM1", "COM10"}));  // as given
}

TEST_F(Controls, TheObserverSeesTheProgramsChangesButNotTheUsers) {
  auto* label = Make<vcl::TLabel>("label");
  auto* box = Make<vcl::TComboBox>("box");
  auto* check = Make<vcl::TCheckBox>("check");
  label->SetCaption("Detecting...");
  box->SetText("COM3");
  box->SetEnabled(false);
  check->SetChecked(true);
  vcl::headless::PostTextInput(*box, "typed");  // disabled: ignored anyway
  // This does untick the box, from true to false, but leaves no entry in the record.
  vcl::headless::PostClick(*check);             // the user's change
  app_->ProcessMessages();
  // An exact comparison, so it also shows that creating, naming and parenting the controls is not
  // reported.
  EXPECT_EQ(changes_, (std::vector<Change>{{"label", vcl::Property::Caption, "Detecting..."},
                                           {"box", vcl::Property::Text, "COM3"},
                                           {"box", vcl::Property::Enabled, "false"},
                                           {"check", vcl::Property::Checked, "true"}}));
}

TEST_F(Controls, BoundsHintAndTabOrderAreKept) {
  auto* button = Make<vcl::TButton>("button");
  button->SetBounds(100, 52, 145, 25);
  button->SetHint("a hint");
  button->SetShowHint(true);
  button->SetTabOrder(2);
  // The rectangle holds left, top, width and height, the same four numbers as SetBounds, not a
  // right and bottom edge.
  EXPECT_EQ(button->BoundsRect(), (vcl::TRect{100, 52, 145, 25}));
  EXPECT_EQ(button->Hint(), "a hint");
  EXPECT_TRUE(button->ShowHint());
  EXPECT_EQ(button->TabOrder(), 2);
  // Never set in this test: a button is a tab stop by default, unlike the label below.
  EXPECT_TRUE(button->TabStop());
  auto* label = Make<vcl::TLabel>("label");
  EXPECT_FALSE(label->TabStop()) << "a label takes no focus";
  EXPECT_FALSE(label->ShowHint());
}

}  // namespace

// The FLTK backend on a real (virtual) display: widgets follow the model both ways, and the
// message loop serves synchronised calls. Run by with_xvfb.sh.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtl/synchronize.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace {

class Fltk : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Native);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(form_);
    form_->SetCaption("fltk backend test");
    form_->SetClientSize(351, 117);
    label_ = Make<vcl::TLabel>(188, 16, 46, 13);
    label_->SetCaption("COM Port");
    check_ = Make<vcl::TCheckBox>(34, 14, 131, 17);
    check_->SetCaption("Auto-detect COM Port");
    box_ = Make<vcl::TComboBox>(238, 12, 65, 21);
    box_->SetItems({"COM1", "COM2"});
    box_->SetText("COM1");
    form_->Show();
    app_->ProcessMessages();
  }
  void TearDown() override { app_.reset(); }

  template <class Control>
  Control* Make(int left, int top, int width, int height) {
    auto* control = new Control(form_);  // owned by the form
    control->SetBounds(left, top, width, height);
    control->SetParent(form_);
    return control;
  }

  std::unique_ptr<vcl::TApplication> app_;
  vcl::TForm* form_ = nullptr;
  vcl::TLabel* label_ = nullptr;
  vcl::TCheckBox* check_ = nullptr;
  vcl::TComboBox* box_ = nullptr;
};

TEST_F(Fltk, TheProgramsTextReachesTheWidgetAndIsReadBackFromIt) {
  ASSERT_NE(box_->Peer(), nullptr);
  for (const char* text : {"COM2", "COM16", ""}) {
    box_->SetText(text);
    app_->ProcessMessages();
    EXPECT_EQ(box_->Text(), text);  // read from the edit field
  }
}

TEST_F(Fltk, TheTickFollowsTheProgramAndTheUser) {
  check_->SetChecked(true);
  EXPECT_TRUE(check_->Checked());
  int clicks = 0;
  check_->OnClick = [&](rtl::TObject*) { ++clicks; };
  check_->UserClick();
  EXPECT_FALSE(check_->Checked());
  EXPECT_EQ(clicks, 1);
}

TEST_F(Fltk, AnAutoSizedLabelTakesTheSizeOfItsText) {
  EXPECT_EQ(label_->Left(), 188);
  EXPECT_EQ(label_->Top(), 16);
  EXPECT_GT(label_->Width(), 30);
  EXPECT_LT(label_->Width(), 80);
  EXPECT_GE(label_->Height(), 13);
}

TEST_F(Fltk, ASynchronisedCallWakesTheIdleLoop) {
  const auto mainThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop fall idle
    rtl::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      form_->Close();
    });
  });
  app_->Run();  // returns only if the call was served
  worker.join();
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_TRUE(app_->Terminated());
}

TEST_F(Fltk, TheErrorBoxShowsTitleAndTextAndServesSynchronisedCallsUntilAnswered) {
  std::string title;
  std::vector<std::string> labels;
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Served by the box's own loop: reads the box and answers it.
    rtl::Synchronize([&] {
      Fl_Window* box = Fl::modal();
      if (box == nullptr) return;
      title = box->label() != nullptr ? box->label() : "";
      for (int i = 0; i < box->children(); ++i) {
        const char* label = box->child(i)->label();
        labels.push_back(label != nullptr ? label : "");
      }
      box->hide();
    });
  });
  app_->HandleException(std::runtime_error("Range check error"));  // returns once answered
  user.join();
  EXPECT_EQ(title, "vcl_fltk_tests");
  EXPECT_EQ(labels, (std::vector<std::string>{"X", "Range check error.", "OK"}));
}

// The error box answered from the keyboard, as on Windows: Enter presses its focused OK button,
// Escape closes it. The keys go through the X server (xdotool) to the box.
TEST_F(Fltk, TheErrorBoxIsAnsweredByEnterAndByEscape) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is missing";
  for (const char* key : {"Return", "KP_Enter", "Escape"}) {
    std::atomic<bool> returned{false};
    std::atomic<bool> userDone{false};
    bool stayed = false;
    std::thread user([&] {
      const std::string press =
          std::string("xdotool search --sync --name '^vcl_fltk_tests$' windowfocus key ") + key;
      EXPECT_EQ(std::system(press.c_str()), 0) << press;
      // Up to 5 s for the box to go; a box that stays is closed, so the test ends either way.
      for (int i = 0; i < 50 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      rtl::Synchronize([&] {
        stayed = Fl::modal() != nullptr;
        if (stayed) Fl::modal()->hide();
      });
      userDone = true;
      rtl::WakeSynchronizeWaiters();
    });
    app_->HandleException(std::runtime_error("Range check error"));
    returned = true;
    rtl::ServeSynchronizeUntil([&] { return userDone.load(); });
    user.join();
    EXPECT_FALSE(stayed) << key << " did not answer the error box";
  }
}

}  // namespace

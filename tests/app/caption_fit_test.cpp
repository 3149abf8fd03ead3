// The detector's window as FLTK draws it on a virtual X server (run by tests/vcl/with_xvfb.sh):
// every text stays inside its control and off every other control, measured in the font and
// size each widget really has. ctest runs it with the machine's fonts
// (CORVANE_CAPTION_FONTS=installed: the metric stand-in that dev.sh installs is used at the
// layout's size) and with the stand-ins hidden from fontconfig, as on a fresh machine
// (CORVANE_CAPTION_FONTS=hidden: the texts still fit, and the program says once why they are
// smaller).
// gtest first: FLTK's drawing header brings X11's macros (None, Bool), which gtest's own names
// would otherwise meet.
#include <gtest/gtest.h>
// clang-format off
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
// clang-format on

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "f_PC2CorvaneDector.h"
#include "vcl/forms.h"

namespace {

struct Box {
  int left, top, width, height;
  int right() const { return left + width; }
  int bottom() const { return top + height; }
};

bool Inside(const Box& inner, const Box& outer) {
  return inner.left >= outer.left && inner.right() <= outer.right() && inner.top >= outer.top &&
         inner.bottom() <= outer.bottom();
}

bool Overlap(const Box& a, const Box& b) {
  return a.left < b.right() && b.left < a.right() && a.top < b.bottom() && b.top < a.bottom();
}

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.left << "," << b.top << " " << b.width << "x" << b.height;
}

// One text the window draws: where, in which face and size, and the control it belongs to.
struct DrawnText {
  std::string text;
  Box ink;
  Box control;
  std::string face;
  int size;
};

int Width(const char* text, Fl_Font font, Fl_Fontsize size) {
  fl_font(font, size);
  return static_cast<int>(std::ceil(fl_width(text)));
}

// Where FLTK 1.3 puts each widget's text: a check box's caption after its box (as wide as the
// font is high, 2 pixels in, 2 pixels gap), a button's centred inside its frame, an edit
// field's 3 pixels inside its frame, a label box's from its edge as its alignment says.
std::vector<DrawnText> TextsOf(const Fl_Window& window) {
  std::vector<DrawnText> texts;
  for (int i = 0; i < window.children(); ++i) {
    const Fl_Widget& w = *window.child(i);
    const Box control{w.x(), w.y(), w.w(), w.h()};
    if (const auto* input = dynamic_cast<const Fl_Input*>(&w)) {
      const int width = Width(input->value(), input->textfont(), input->textsize());
      const Box ink{w.x() + Fl::box_dx(w.box()) + 3, w.y() + (w.h() - input->textsize()) / 2, width,
                    input->textsize()};
      texts.push_back(
          {input->value(), ink, control, Fl::get_font_name(input->textfont()), input->textsize()});
      continue;
    }
    const char* label = w.label();
    if (label == nullptr || *label == '\0' || *label == '@') continue;  // '@': a drawn symbol
    const int width = Width(label, w.labelfont(), w.labelsize());
    const int top = w.y() + (w.h() - w.labelsize()) / 2;
    Box ink{};
    if (dynamic_cast<const Fl_Check_Button*>(&w) != nullptr) {
      ink = {w.x() + 2 + w.labelsize() + 2, top, width, w.labelsize()};
    } else if (dynamic_cast<const Fl_Button*>(&w) != nullptr) {
      ink = {w.x() + (w.w() - width) / 2, top, width, w.labelsize()};
    } else {
      const Fl_Align align = w.align();
      int left = w.x() + (w.w() - width) / 2;
      if ((align & FL_ALIGN_LEFT) != 0) left = w.x();
      if ((align & FL_ALIGN_RIGHT) != 0) left = w.x() + w.w() - width;
      ink = {left, w.y(), width, std::min(w.labelsize(), w.h())};
    }
    texts.push_back({label, ink, control, Fl::get_font_name(w.labelfont()), w.labelsize()});
  }
  return texts;
}

std::string Describe(const DrawnText& t) {
  std::ostringstream out;
  out << "'" << t.text << "' in " << t.face << " " << t.size << ": text " << t.ink << ", control "
      << t.control;
  return out.str();
}

// Every text inside its control, and off every other control.
void ExpectEveryTextFits(const Fl_Window& window) {
  const std::vector<DrawnText> texts = TextsOf(window);
  ASSERT_FALSE(texts.empty());
  for (const DrawnText& t : texts) {
    EXPECT_TRUE(Inside(t.ink, t.control)) << "cut off or spilling over: " << Describe(t);
    for (int i = 0; i < window.children(); ++i) {
      const Fl_Widget& other = *window.child(i);
      const Box box{other.x(), other.y(), other.w(), other.h()};
      if (box.left == t.control.left && box.top == t.control.top) continue;  // its own
      if (Inside(box, t.control)) continue;  // a part of its own control (the drop-down arrow)
      EXPECT_FALSE(Overlap(t.ink, box)) << Describe(t) << " runs into the control at " << box;
    }
  }
}

class CaptionFit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fonts = std::getenv("CORVANE_CAPTION_FONTS");
    hidden_ = fonts != nullptr && std::string(fonts) == "hidden";
    testing::internal::CaptureStderr();
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Native);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
    form_->Show();
    app_->ProcessMessages();
    window_ = Fl::first_window();
  }
  void TearDown() override {
    const std::string said = testing::internal::GetCapturedStderr();
    app_.reset();
    if (!said.empty()) std::cerr << said;
  }

  std::unique_ptr<vcl::TApplication> app_;
  TfPC2CorvaneDetector* form_ = nullptr;
  Fl_Window* window_ = nullptr;
  bool hidden_ = false;
};

// First: the program says why only once, and the tests after it run in the same program.
TEST_F(CaptionFit, TheFontIsTheLayoutsStandInOrTheProgramSaysWhyNot) {
  ASSERT_NE(window_, nullptr);
  // A second form with the same font: the program still says it only once.
  TfPC2CorvaneDetector* second = nullptr;
  vcl::Application->CreateForm(second);
  second->Show();
  app_->ProcessMessages();
  const std::string said = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();  // for TearDown
  const std::vector<DrawnText> texts = TextsOf(*window_);
  ASSERT_FALSE(texts.empty());
  if (!hidden_) {
    EXPECT_EQ(said, "") << "the metric stand-in (fonts-liberation) is installed";
    for (const DrawnText& t : texts) {
      EXPECT_EQ(t.face, "Liberation Sans") << Describe(t);
      EXPECT_EQ(t.size, 11) << Describe(t);
    }
    return;
  }
  std::istringstream lines(said);
  std::vector<std::string> told;
  for (std::string line; std::getline(lines, line);) told.push_back(line);
  ASSERT_EQ(told.size(), 1u) << said;
  EXPECT_NE(told[0].find("fonts-liberation"), std::string::npos) << told[0];
  for (const DrawnText& t : texts) EXPECT_NE(t.face, "Liberation Sans") << Describe(t);
}

TEST_F(CaptionFit, EveryTextStaysInsideItsControlAsShown) {
  ASSERT_NE(window_, nullptr);
  ExpectEveryTextFits(*window_);
}

// The status label's texts come later, from the scan; the longest port names are the widest.
TEST_F(CaptionFit, TheScansTextsFitTheStatusLabelAndThePortBox) {
  ASSERT_NE(window_, nullptr);
  for (const char* port : {"COM16", "COM13", "COM1"}) {
    for (const std::string& prompt :
         {std::string("Detecting..."), "Found Corvane at " + std::string(port) + ".",
          std::string("Failed!")}) {
      SCOPED_TRACE(prompt);
      form_->lbPrompt->SetCaption(prompt);
      form_->cbPort->SetText(port);
      app_->ProcessMessages();
      ExpectEveryTextFits(*window_);
    }
  }
}

}  // namespace

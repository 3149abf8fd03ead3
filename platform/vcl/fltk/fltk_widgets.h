// The FLTK backend's own widgets, beside the peers that place them: the layout's font, a label
// drawn to its edges, a push button with the platform's hint timing, a combo box's drop-down
// list and the error box.
#pragma once

#include <FL/Enumerations.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_Widget.H>

#include <memory>
#include <string>
#include <utility>

namespace vcl::fltk {

// The font a form's texts are drawn in: the layout's own, or the closest installed one. The
// backend owns it and chooses it for each form it makes; every widget that draws text reads it
// from here.
struct LayoutFont {
  Fl_Font face = FL_HELVETICA;
  Fl_Fontsize size = 11;

  void ApplyTo(Fl_Widget& widget) const {
    widget.labelfont(face);
    widget.labelsize(size);
  }
};

// The platform's default hint timing: shown after 500 ms, hidden again 2.5 s later.
inline constexpr double kHintDelay = 0.5;
inline constexpr double kHintVisible = 2.5;

// A widget that its constructor adds to no group: its one owner is the std::unique_ptr, and it
// joins its window only when added by hand.
template <class Widget, class... Args>
std::unique_ptr<Widget> MakeWidget(Args&&... args) {
  Fl_Group* const saved = Fl_Group::current();
  Fl_Group::current(nullptr);
  auto widget = std::make_unique<Widget>(std::forward<Args>(args)...);
  Fl_Group::current(saved);
  return widget;
}

// A label drawn from the very edge of its bounds: FLTK's own labels keep 3 pixels off a left
// or right edge, which would cut a text that fills its auto-sized label.
class LabelBox : public Fl_Box {
 public:
  using Fl_Box::Fl_Box;

 protected:
  void draw() override;
};

// A push button: pressed by Enter as well as by Space when it has the focus, and its hint hidden
// again after the platform's time.
class PushButton : public Fl_Button {
 public:
  using Fl_Button::Fl_Button;
  ~PushButton() override;

  int handle(int event) override;
};

// The drop-down list of a combo box: a borderless window below the edit field that shows
// DropDownCount rows and scrolls for the rest. It holds the pointer while it is open.
class DropDownList : public Fl_Menu_Window {
 public:
  DropDownList(int x, int y, int w, int h, const LayoutFont& font);

  Fl_Hold_Browser& List() { return *list_; }
  const std::string& Choice() const { return choice_; }

  int handle(int event) override;

 private:
  static void Picked(Fl_Widget*, void* data);

  std::unique_ptr<Fl_Hold_Browser> list_;
  std::string choice_;
};

// The error box: the message beside a stop sign, and an OK button. Returns when it is closed.
void RunErrorBox(const LayoutFont& font, const std::string& title, const std::string& text);

}  // namespace vcl::fltk

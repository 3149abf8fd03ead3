/*
 * Gives the FLTK backend's widgets their drawing and event behaviour. The button and the drop-down
 * list handle a few events themselves and pass the rest to their FLTK base class. A choice in the
 * list is stored in choice_ before the window hides, so it can be read once the list has closed.
 * The error box builds a window of its own around a PushButton and does not return until that
 * window is hidden.
 */
#include "fltk_widgets.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "rtl/synchronize.h"

namespace vcl::fltk {
namespace {

// FLTK 1.3 has no hide time for tooltips: a timer ends the hint as the platform would.
void HideHint(void* widget) { Fl_Tooltip::exit(static_cast<Fl_Widget*>(widget)); }

}  // namespace

void LabelBox::draw() {
  draw_box();
  draw_label(x(), y(), w(), h(), align());
}

// A pending timer holds a bare pointer to this button, so it must be removed before the button
// goes.
PushButton::~PushButton() { Fl::remove_timeout(HideHint, this); }

int PushButton::handle(int event) {
  switch (event) {
    case FL_ENTER:
      // Removing first leaves at most one timer per button. It runs from the moment of entry and
      // so covers both the delay and the showing: 0.5 + 2.5 = 3 seconds.
      Fl::remove_timeout(HideHint, this);
      if (tooltip() != nullptr) Fl::add_timeout(kHintDelay + kHintVisible, HideHint, this);
      break;
    case FL_LEAVE:
    case FL_PUSH:
      Fl::remove_timeout(HideHint, this);
      break;
    case FL_KEYBOARD:
      // A focused push button is pressed by Enter as well as by Space.
      if (Fl::focus() == this && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) &&
          (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0) {
        simulate_key_action();
        do_callback();
        return 1;
      }
      break;
    default:
      break;
  }
  return Fl_Button::handle(event);
}

DropDownList::DropDownList(int x, int y, int w, int h, const LayoutFont& font)
    : Fl_Menu_Window(x, y, w, h), list_(MakeWidget<Fl_Hold_Browser>(0, 0, w, h)) {
  // A group's constructor makes it the current group; without end() widgets made later would join
  // this window.
  end();
  border(0);
  add(*list_);
  list_->textfont(font.face);
  list_->textsize(font.size);
  list_->callback(Picked, this);
  list_->when(FL_WHEN_RELEASE_ALWAYS);
}

int DropDownList::handle(int event) {
  if (event == FL_PUSH && !Fl::event_inside(0, 0, w(), h())) {
    hide();  // a click elsewhere closes the list without a choice
    return 1;
  }
  if (event == FL_KEYBOARD && Fl::event_key() == FL_Escape) {
    hide();
    return 1;
  }
  if (event == FL_KEYBOARD && Fl::event_key() == FL_Enter && list_->value() > 0) {
    choice_ = list_->text(list_->value());
    hide();
    return 1;
  }
  return Fl_Menu_Window::handle(event);
}

void DropDownList::Picked(Fl_Widget*, void* data) {
  auto* self = static_cast<DropDownList*>(data);
  // Only a mouse release on a line chooses; callbacks during other events leave the list open.
  // Lines count from 1, and 0 means none.
  if (Fl::event() != FL_RELEASE || self->list_->value() <= 0) return;
  self->choice_ = self->list_->text(self->list_->value());
  self->hide();
}

void RunErrorBox(const LayoutFont& font, const std::string& title, const std::string& text) {
  fl_font(font.face, font.size);
  // fl_measure reads the width as its wrapping limit and returns the size used, in the font set
  // just above.
  int textWidth = 360;
  int textHeight = 0;
  fl_measure(text.c_str(), textWidth, textHeight, 0);
  textWidth = std::max(textWidth, 120);
  // A text 200 wide and 13 high gives a window of 16 + 32 + 12 + 200 + 16 = 276 by 16 + 32 + 16 +
  // 23 + 12 = 99.
  const int width = 16 + 32 + 12 + textWidth + 16;
  const int height = 16 + std::max(textHeight, 32) + 16 + 23 + 12;

  // The children are declared after the window and so destroyed before it; each leaves its group
  // then, and the window does not free it again.
  auto window = MakeWidget<Fl_Double_Window>(width, height);
  window->end();
  window->copy_label(title.c_str());
  auto icon = MakeWidget<Fl_Box>(16, 16, 32, 32, "X");
  icon->box(FL_OVAL_BOX);
  icon->color(FL_RED);
  icon->labelcolor(FL_WHITE);
  icon->labelfont(FL_HELVETICA_BOLD);
  icon->labelsize(18);
  auto message = MakeWidget<Fl_Box>(60, 16, textWidth, std::max(textHeight, 32));
  message->copy_label(text.c_str());
  message->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
  font.ApplyTo(*message);
  auto ok = MakeWidget<PushButton>((width - 75) / 2, height - 12 - 23, 75, 23, "OK");
  font.ApplyTo(*ok);
  ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
  window->add(*icon);
  window->add(*message);
  window->add(*ok);
  window->set_modal();
  window->hotspot(ok.get());
  window->show();
  ok->take_focus();
  while (window->shown()) {
    Fl::wait();
    // The application's own loop stands still while the box is open, so synchronised calls are
    // served here.
    rtl::CheckSynchronize();
  }
}

}  // namespace vcl::fltk

// The FLTK 1.3 backend: a fixed window with widgets at the layout's pixel positions.
//
// Widgets are created outside any current group and added to their window by hand, so each is
// owned by exactly one std::unique_ptr; FLTK removes a widget from its window when it is freed.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fltk_font_fit.h"
#include "fltk_frame_extents.h"
#include "fltk_widgets.h"
#include "rtl/synchronize.h"
#include "vcl/backend.h"
#include "vcl/stdctrls.h"

namespace vcl {
namespace {

using fltk::ChooseFont;
using fltk::DropDownList;
using fltk::ExpectedFrame;
using fltk::FrameExtents;
using fltk::kSmallestFontSize;
using fltk::LabelBox;
using fltk::LayoutFont;
using fltk::MakeWidget;
using fltk::PushButton;
using fltk::TextWidth;

// Common part of every control peer: one main widget, bounds and enabled state.
class WidgetPeer : public ControlPeer {
 public:
  WidgetPeer(TControl& control, Fl_Window& window, const LayoutFont& font)
      : control_(control), window_(window), font_(font) {}

  void Update(Property property) override {
    switch (property) {
      case Property::Bounds:
        Place();
        break;
      case Property::Enabled:
        ShowEnabled();
        break;
      case Property::Hint:
        ShowHint();
        break;
      default:
        UpdateOther(property);
        break;
    }
    window_.redraw();
  }

 protected:
  // Adds the widget to the window and shows the whole state of the control.
  void Adopt(Fl_Widget& widget) {
    widget_ = &widget;
    font_.ApplyTo(widget);
    window_.add(widget);
    Place();
    ShowEnabled();
    ShowHint();
    for (Property p : {Property::Caption, Property::Text, Property::Checked, Property::Items}) {
      UpdateOther(p);
    }
  }
  virtual void Place() {
    widget_->resize(control_.Left(), control_.Top(), control_.Width(), control_.Height());
  }
  virtual void ShowEnabled() {
    if (control_.Enabled()) {
      widget_->activate();
    } else {
      widget_->deactivate();
    }
  }
  void ShowHint() {
    widget_->copy_tooltip(ShowsHint(control_) ? control_.Hint().c_str() : nullptr);
  }
  virtual void UpdateOther(Property) {}

  TControl& control_;
  Fl_Window& window_;
  const LayoutFont& font_;  // the backend's, chosen for this form
  Fl_Widget* widget_ = nullptr;
};

class LabelPeer : public WidgetPeer {
 public:
  LabelPeer(TLabel& label, Fl_Window& window, const LayoutFont& font)
      : WidgetPeer(label, window, font), label_(label), box_(MakeWidget<LabelBox>(0, 0, 0, 0)) {
    Fl_Align horizontal = FL_ALIGN_LEFT;
    if (label.Alignment() == TAlignment::taCenter) horizontal = FL_ALIGN_CENTER;
    if (label.Alignment() == TAlignment::taRightJustify) horizontal = FL_ALIGN_RIGHT;
    box_->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_CLIP | horizontal);
    box_->box(FL_NO_BOX);
    Adopt(*box_);
  }

 protected:
  void UpdateOther(Property property) override {
    if (property != Property::Caption) return;
    box_->copy_label(label_.StoredText().c_str());
    if (!label_.AutoSize()) {
      // A text the program sets later may be longer than any the form was measured with: it
      // is drawn smaller rather than cut off.
      Fl_Fontsize size = font_.size;
      while (size > kSmallestFontSize &&
             TextWidth(label_.StoredText(), font_.face, size) > label_.Width()) {
        --size;
      }
      box_->labelsize(size);
    } else {
      // The label takes the size of its text; the model learns it too.
      fl_font(font_.face, font_.size);
      int w = 0;
      int h = 0;
      fl_measure(label_.StoredText().c_str(), w, h, 0);
      label_.SetBounds(label_.Left(), label_.Top(), w, std::max(h, label_.Height()));
      Place();  // the model has no peer yet while this peer is being made
    }
  }

 private:
  TLabel& label_;
  std::unique_ptr<LabelBox> box_;
};

class CheckBoxPeer : public WidgetPeer {
 public:
  CheckBoxPeer(TCheckBox& box, Fl_Window& window, const LayoutFont& font)
      : WidgetPeer(box, window, font), box_(box), button_(MakeWidget<Fl_Check_Button>(0, 0, 0, 0)) {
    button_->callback(Toggled, this);
    Adopt(*button_);
  }

 protected:
  void UpdateOther(Property property) override {
    if (property == Property::Caption) button_->copy_label(box_.StoredText().c_str());
    if (property == Property::Checked) button_->value(box_.Checked() ? 1 : 0);
  }

 private:
  static void Toggled(Fl_Widget*, void* data) {
    auto* self = static_cast<CheckBoxPeer*>(data);
    Application->Dispatch([self] { self->box_.UserToggled(self->button_->value() != 0); });
  }

  TCheckBox& box_;
  std::unique_ptr<Fl_Check_Button> button_;
};

class ComboBoxPeer : public WidgetPeer {
 public:
  ComboBoxPeer(TComboBox& box, Fl_Window& window, const LayoutFont& font)
      : WidgetPeer(box, window, font),
        box_(box),
        input_(MakeWidget<Fl_Input>(0, 0, 0, 0)),
        arrow_(MakeWidget<Fl_Button>(0, 0, 0, 0, "@-22>")) {
    input_->textfont(font.face);
    input_->textsize(font.size);
    arrow_->labelsize(8);
    arrow_->clear_visible_focus();  // the tab key goes to the edit field only
    arrow_->callback(DropDown, this);
    window.add(*arrow_);
    Adopt(*input_);
  }

  std::optional<std::string> CurrentText() const override { return std::string(input_->value()); }

 protected:
  void Place() override {
    const int arrowWidth = std::min(17, box_.Width());
    input_->resize(box_.Left(), box_.Top(), box_.Width() - arrowWidth, box_.Height());
    arrow_->resize(box_.Left() + box_.Width() - arrowWidth, box_.Top(), arrowWidth, box_.Height());
  }
  void ShowEnabled() override {
    WidgetPeer::ShowEnabled();
    if (box_.Enabled()) {
      arrow_->activate();
    } else {
      arrow_->deactivate();
    }
  }
  void UpdateOther(Property property) override {
    if (property == Property::Text) input_->value(box_.StoredText().c_str());
  }

 private:
  static void DropDown(Fl_Widget*, void* data) {
    auto* self = static_cast<ComboBoxPeer*>(data);
    Application->Dispatch([self] { self->ShowList(); });
  }

  void ShowList() {
    const auto& items = box_.Items();
    if (items.empty()) return;
    const int rows = std::min<int>(static_cast<int>(items.size()), box_.DropDownCount());
    const int rowHeight = std::max(box_.ItemHeight(), font_.size + 2);
    DropDownList list(window_.x_root() + box_.Left(), window_.y_root() + box_.Top() + box_.Height(),
                      box_.Width(), rows * rowHeight + 4, font_);
    for (const std::string& item : items) list.List().add(item.c_str());
    const std::string current = input_->value();
    const auto at = std::find(items.begin(), items.end(), current);
    if (at != items.end()) list.List().select(static_cast<int>(at - items.begin()) + 1);
    list.set_modal();
    list.show();
    Fl::grab(&list);
    while (list.shown()) {
      Fl::wait();
      rtl::CheckSynchronize();
    }
    Fl::grab(nullptr);
    if (!list.Choice().empty()) {
      input_->value(list.Choice().c_str());
      box_.UserEdited(list.Choice());
    }
    input_->take_focus();
  }

  TComboBox& box_;
  std::unique_ptr<Fl_Input> input_;
  std::unique_ptr<Fl_Button> arrow_;
};

class ButtonPeer : public WidgetPeer {
 public:
  ButtonPeer(TButton& button, Fl_Window& window, const LayoutFont& font)
      : WidgetPeer(button, window, font),
        button_(button),
        widget_(MakeWidget<PushButton>(0, 0, 0, 0)) {
    widget_->callback(Clicked, this);
    Adopt(*widget_);
  }

 protected:
  void UpdateOther(Property property) override {
    if (property == Property::Caption) widget_->copy_label(button_.StoredText().c_str());
  }

 private:
  static void Clicked(Fl_Widget*, void* data) {
    auto* self = static_cast<ButtonPeer*>(data);
    Application->Dispatch([self] { self->button_.UserClick(); });
  }

  TButton& button_;
  std::unique_ptr<PushButton> widget_;
};

class FltkForm : public FormPeer {
 public:
  FltkForm(TForm& form, const LayoutFont& font)
      : form_(form),
        font_(font),
        window_(MakeWidget<Fl_Double_Window>(form.ClientWidth(), form.ClientHeight())) {
    window_->end();
    window_->color(FL_BACKGROUND_COLOR);
    window_->callback(CloseRequested, this);
    Update(Property::Caption);
    Update(Property::Bounds);
  }

  std::unique_ptr<ControlPeer> CreateControl(TControl& control) override {
    return MakeControlPeer<LabelPeer, CheckBoxPeer, ComboBoxPeer, ButtonPeer>(control, *window_,
                                                                              font_);
  }

  void Update(Property property) override {
    if (property == Property::Caption) window_->copy_label(form_.Caption().c_str());
    if (property == Property::Bounds) {
      window_->size(form_.ClientWidth(), form_.ClientHeight());
      if (FixedSize()) {
        // Fixed size: the window manager offers no resizing and no maximising.
        window_->size_range(form_.ClientWidth(), form_.ClientHeight(), form_.ClientWidth(),
                            form_.ClientHeight());
      }
    }
  }

  void Show() override {
    if (!window_->shown() && form_.Position() == TPosition::poDesktopCenter) {
      // The desktop is the area of all screens together.
      int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
      for (int n = 0; n < Fl::screen_count(); ++n) {
        int x = 0, y = 0, w = 0, h = 0;
        Fl::screen_xywh(x, y, w, h, n);
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + w);
        bottom = std::max(bottom, y + h);
      }
      // The outer frame is centred. FLTK asks for a placed window with static gravity: the
      // position given is the client area's, and the window manager's frame goes round it.
      const FrameExtents frame = ExpectedFrame(window_->w(), window_->h(), FixedSize());
      const TPoint origin =
          DesktopCentredOrigin(right - left, bottom - top, window_->w() + frame.left + frame.right,
                               window_->h() + frame.top + frame.bottom);
      window_->position(origin.x + frame.left, origin.y + frame.top);
      form_.SetLeftTop(origin.x, origin.y);
    }
    window_->show();
  }

 private:
  bool FixedSize() const { return form_.BorderStyle() == TFormBorderStyle::bsSingle; }

  static void CloseRequested(Fl_Widget*, void* data) {
    // FLTK also calls a window's callback for an Escape that no widget took; only a close
    // request (close button, window menu, the window manager's close key) closes the form.
    if (Fl::event() == FL_SHORTCUT || Fl::event() == FL_KEYBOARD) return;
    auto* self = static_cast<FltkForm*>(data);
    Application->Dispatch([self] { self->form_.Close(); });
  }

  TForm& form_;
  const LayoutFont& font_;
  std::unique_ptr<Fl_Double_Window> window_;
};

// Wakes the loop from any thread: a pipe whose read end the loop watches.
//
// FLTK's own wake-up (Fl::awake) is not used: its watcher reads its pipe with a blocking read.
// A handler that pumps messages (the scan does, once per port) runs a wait inside a wait; the
// inner one may empty the pipe that the outer one has already seen ready, and the outer one then
// blocks on that read for good. Neither end of this pipe ever blocks: a full pipe has a wake-up
// pending already, and an empty one has nothing to take. Shared with the installed wake-up
// hook, which another thread may still be running while the backend goes.
class WakeupPipe {
 public:
  WakeupPipe() {
    if (pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make the wake-up pipe: ") +
                               std::strerror(errno));
    }
  }
  ~WakeupPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  WakeupPipe(const WakeupPipe&) = delete;
  WakeupPipe& operator=(const WakeupPipe&) = delete;

  int ReadEnd() const { return ends_[0]; }

  void Wake() const {
    const char byte = 1;
    while (write(ends_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Watched by the loop: takes every waiting byte. Whoever waited for the wake-up serves the
  // synchronised calls when its wait returns.
  static void Drain(int fd, void*) {
    char bytes[64];
    for (;;) {
      const ssize_t got = read(fd, bytes, sizeof bytes);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

class FltkBackend : public Backend {
 public:
  ~FltkBackend() override {
    rtl::SetMainThreadWakeup(nullptr);
    if (wakeup_ != nullptr) Fl::remove_fd(wakeup_->ReadEnd());
    if (watched_ >= 0) Fl::remove_fd(watched_);
  }

  void Initialize(TApplication& application) override {
    fl_open_display();  // fonts are measured before the first window is shown
    wakeup_ = std::make_shared<WakeupPipe>();
    Fl::add_fd(wakeup_->ReadEnd(), FL_READ, WakeupPipe::Drain, nullptr);
    rtl::SetMainThreadWakeup([wakeup = wakeup_] { wakeup->Wake(); });
    Fl_Tooltip::delay(static_cast<float>(fltk::kHintDelay));
    Fl_Tooltip::enable(application.ShowHint() ? 1 : 0);
    SetIcon(application.Icon());
    // WM_CLASS is the program's file name, which the desktop entry names as its StartupWMClass:
    // by it a dock or task bar puts the running window with its launcher. FLTK keeps the
    // pointer, so the name lives as long as the backend.
    const std::string path = ProgramFilePath();
    xclass_ = path.substr(path.find_last_of('/') + 1);
    if (!xclass_.empty()) Fl_Window::default_xclass(xclass_.c_str());
  }

  std::unique_ptr<FormPeer> CreateForm(TForm& form) override {
    // One font for the program's forms, as their hints share one: the last form made sets it.
    font_ = ChooseFont(form);
    Fl_Tooltip::font(font_.face);
    Fl_Tooltip::size(font_.size);
    return std::make_unique<FltkForm>(form, font_);
  }

  void Run(TApplication& application) override {
    while (!application.Terminated()) {
      Fl::wait(1e20);
      rtl::CheckSynchronize();
    }
  }

  void ProcessMessages(TApplication&) override {
    Fl::check();
    rtl::CheckSynchronize();
  }

  void Terminate() override {
    if (wakeup_ != nullptr) wakeup_->Wake();
  }

  void ShowErrorBox(const std::string& title, const std::string& text) override {
    fltk::RunErrorBox(font_, title, text);
  }

  // One descriptor is all the program watches.
  void WatchReadable(int fd, std::function<void()> ready) override {
    if (watched_ >= 0) Fl::remove_fd(watched_);
    watched_ = fd;
    ready_ = std::move(ready);
    if (watched_ >= 0) Fl::add_fd(watched_, FL_READ, Ready, this);
  }

 private:
  static void Ready(int, void* data) {
    auto* self = static_cast<FltkBackend*>(data);
    Application->Dispatch([self] { self->ready_(); });
  }

  int watched_ = -1;
  std::function<void()> ready_;
  std::shared_ptr<WakeupPipe> wakeup_;
  // Read by every form and widget made; the application frees its forms before its backend.
  LayoutFont font_;
  std::string xclass_;

  void SetIcon(const TIcon& icon) {
    const TIconPicture* picture = icon.picture;
    if (picture == nullptr || picture->width <= 0 || picture->height <= 0) return;
    std::vector<unsigned char> pixels;  // red, green, blue, alpha
    pixels.reserve(static_cast<std::size_t>(picture->width * picture->height) * 4);
    for (int y = 0; y < picture->height; ++y) {
      for (int x = 0; x < picture->width; ++x) {
        const int index = ColourIndex(picture->rows[y][x]);
        const std::uint32_t rgb = index < 0 ? 0 : picture->palette[index];
        pixels.push_back(static_cast<unsigned char>(rgb >> 16));
        pixels.push_back(static_cast<unsigned char>(rgb >> 8));
        pixels.push_back(static_cast<unsigned char>(rgb));
        pixels.push_back(index < 0 ? 0 : 255);
      }
    }
    const Fl_RGB_Image image(pixels.data(), picture->width, picture->height, 4);
    Fl_Window::default_icon(&image);  // copies the picture
  }

  // A pixel's colour index, or -1 for a transparent one (any character that is no digit).
  static int ColourIndex(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
  }
};

}  // namespace

std::unique_ptr<Backend> CreateNativeBackend() { return std::make_unique<FltkBackend>(); }

std::string NativeDisplayProblem() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return "no display: DISPLAY is not set";
  // FLTK ends the program when it cannot open its display: try it first.
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::string("cannot open display \"") + name + "\"";
  XCloseDisplay(display);
  return {};
}

}  // namespace vcl

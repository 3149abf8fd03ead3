// What a window system provides to the window layer. Only backends and the layer's own portable
// code include this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace vcl {

// The native widget of one control.
class ControlPeer {
 public:
  virtual ~ControlPeer() = default;
  // The model's property has changed: show its new value.
  virtual void Update(Property property) = 0;
  // The text as the user may have typed it since the model last set it. Widgets whose text
  // the user cannot change answer nothing. (A tick the user changes is reported to the model
  // at once, so the model always knows it.)
  virtual std::optional<std::string> CurrentText() const { return std::nullopt; }
};

// The native window of one form.
class FormPeer {
 public:
  virtual ~FormPeer() = default;
  // Makes the widget of a control of this form; nullptr when there is none to make.
  virtual std::unique_ptr<ControlPeer> CreateControl(TControl& control) = 0;
  virtual void Update(Property property) = 0;
  // Puts the window on the screen (centred as the form's Position asks) and activates it.
  virtual void Show() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by Application.Initialize, before any form is shown.
  virtual void Initialize(TApplication& application) = 0;
  virtual std::unique_ptr<FormPeer> CreateForm(TForm& form) = 0;
  // The message loop: handles messages until application.Terminated().
  virtual void Run(TApplication& application) = 0;
  // Handles every message waiting now and returns.
  virtual void ProcessMessages(TApplication& application) = 0;
  // The application was told to end: wake an idle loop so it sees that.
  virtual void Terminate() = 0;
  // TApplication::WatchReadable; the backend that watches no descriptor ignores it.
  virtual void WatchReadable(int, std::function<void()>) {}
  // Shows title and text with a stop icon and an OK button; returns when the user has answered.
  virtual void ShowErrorBox(const std::string& title, const std::string& text) = 0;
};

// Whether a control shows its hint: the application and the control show hints, and it has one.
inline bool ShowsHint(const TControl& control) {
  return Application != nullptr && Application->ShowHint() && control.ShowHint() &&
         !control.Hint().empty();
}

// A backend's CreateControl: the peer class it has for each control class, made from the
// control and the backend's further arguments; nullptr for a control without one.
template <class LabelPeer, class CheckBoxPeer, class ComboBoxPeer, class ButtonPeer, class... Args>
std::unique_ptr<ControlPeer> MakeControlPeer(TControl& control, Args&... args) {
  if (auto* label = dynamic_cast<TLabel*>(&control)) {
    return std::make_unique<LabelPeer>(*label, args...);
  }
  if (auto* check = dynamic_cast<TCheckBox*>(&control)) {
    return std::make_unique<CheckBoxPeer>(*check, args...);
  }
  if (auto* combo = dynamic_cast<TComboBox*>(&control)) {
    return std::make_unique<ComboBoxPeer>(*combo, args...);
  }
  if (auto* button = dynamic_cast<TButton*>(&control)) {
    return std::make_unique<ButtonPeer>(*button, args...);
  }
  return nullptr;
}

// One per build: Win32 on Windows, FLTK elsewhere.
std::unique_ptr<Backend> CreateNativeBackend();
// Why the native backend cannot reach a display now, in a few words; empty when it can.
std::string NativeDisplayProblem();
std::unique_ptr<Backend> CreateHeadlessBackend();

// The path of the running program file.
std::string ProgramFilePath();

}  // namespace vcl

// What a window system provides to the window layer. Only backends and the layer's own portable
// code include this.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vcl/controls.h"
#include "vcl/forms.h"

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
  // Shows title and text with a stop icon and an OK button; returns when the user has answered.
  virtual void ShowErrorBox(const std::string& title, const std::string& text) = 0;
};

// One per build: Win32 on Windows, FLTK elsewhere.
std::unique_ptr<Backend> CreateNativeBackend();
// Why the native backend cannot reach a display now, in a few words; empty when it can.
std::string NativeDisplayProblem();
std::unique_ptr<Backend> CreateHeadlessBackend();

// The path of the running program file.
std::string ProgramFilePath();

}  // namespace vcl

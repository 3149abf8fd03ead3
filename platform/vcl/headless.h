// Input and error boxes of the headless backend, for tests and command-line runs.
//
// Posted input waits in the main thread's queue like a window system's messages: the message
// loop or the next ProcessMessages handles it, on the main thread, oldest first, each message
// inside the application's exception handling. Every function here requires an application
// object with the headless backend.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace vcl::headless {

// The user clicks the control: a button clicks, a check box toggles and clicks; a disabled
// control ignores it.
void PostClick(TControl& control);
// The user types text over the combo box's edit field (ignored while it is disabled).
void PostTextInput(TComboBox& box, std::string text);
// The user closes the form's window.
void PostClose(TForm& form);
// Any other message: call runs on the main thread when the message is handled.
void PostCall(std::function<void()> call);

// Error boxes shown so far, oldest first; each was answered with OK at once.
struct ErrorBox {
  std::string title;
  std::string text;
  bool operator==(const ErrorBox&) const = default;
};
std::vector<ErrorBox> ErrorBoxes();

}  // namespace vcl::headless

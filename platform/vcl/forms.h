// Forms and the application object.
//
// Which window system answers is chosen when the application object is made:
//   native   - Win32 on Windows, FLTK 1.3 elsewhere;
//   headless - no display at all: controls keep their state, input can be posted
//              (vcl/headless.h), the error box records its messages instead of showing them.
// BackendKind::Automatic takes the environment variable CORVANE_HEADLESS: set and not "0" chooses
// headless; "0", unset or empty chooses native. The native backend needs a display it can open
// (on X11, the one in DISPLAY): without one the application object is not made (ENoDisplay).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/classes.h"
#include "vcl/controls.h"

namespace vcl {

class Backend;
class FormPeer;
class TApplication;

enum class TPosition : std::uint8_t { poDesigned, poDesktopCenter };
enum class TFormBorderStyle : std::uint8_t { bsSingle, bsSizeable };

struct TBorderIcons {
  bool systemMenu = true;
  bool minimize = true;
  bool maximize = true;
};

class TForm : public rtl::TComponent {
 public:
  explicit TForm(rtl::TComponent* owner);
  ~TForm() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string caption);

  // The position the layout stores; Position decides whether it is used when shown.
  int Left() const { return left_; }
  int Top() const { return top_; }
  void SetLeftTop(int left, int top);
  int ClientWidth() const { return clientWidth_; }
  int ClientHeight() const { return clientHeight_; }
  void SetClientSize(int width, int height);

  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle style) { borderStyle_ = style; }
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons icons) { borderIcons_ = icons; }
  TColor Color() const { return color_; }
  void SetColor(TColor color) { color_ = color; }
  const TFont& Font() const { return font_; }
  void SetFont(TFont font) { font_ = std::move(font); }
  int PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int ppi) { pixelsPerInch_ = ppi; }
  int TextHeight() const { return textHeight_; }
  void SetTextHeight(int height) { textHeight_ = height; }

  // The controls whose parent this form is, in the order they were parented.
  const std::vector<TControl*>& Controls() const { return controls_; }
  TControl* FindControl(std::string_view name) const;

  // Shows the window: the backend makes it and its controls from their current state.
  void Show();
  bool Visible() const { return visible_; }

  // A request to close, as from the close button: closing the main form ends the application's
  // message loop; the form itself stays until the application frees it.
  void Close();

  // Backends.
  FormPeer* Peer() const { return peer_.get(); }
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

 private:
  std::string caption_;
  int left_ = 0;
  int top_ = 0;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  TPosition position_ = TPosition::poDesigned;
  TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
  TBorderIcons borderIcons_;
  TColor color_ = TColor::clBtnFace;
  TFont font_;
  int pixelsPerInch_ = 96;
  int textHeight_ = 13;
  std::vector<TControl*> controls_;  // not owned: controls belong to their owner
  bool visible_ = false;
  std::unique_ptr<FormPeer> peer_;
};

// The application icon: a resource name (Windows loads it from the program's resources) and the
// same picture as data for window systems without resources.
struct TIconPicture {
  int width = 0;
  int height = 0;
  const std::uint32_t* palette = nullptr;  // 0xRRGGBB per colour index
  const char* const* rows = nullptr;       // per pixel a hexadecimal colour index; else clear
};
struct TIcon {
  std::string resourceName;
  const TIconPicture* picture = nullptr;
};

enum class BackendKind : std::uint8_t { Automatic, Native, Headless };

// The native backend was asked for and no display can be reached; the message says why.
class ENoDisplay : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind Automatic resolves to in this environment (see the top of this file).
BackendKind ResolveBackendKind(BackendKind requested);

class TApplication : public rtl::TComponent {
 public:
  // The platform's start-up: hints on, the title from the program file's name. Installs itself
  // as the global Application and serves synchronised calls from its message loop and pump.
  // Raises ENoDisplay when the native backend cannot reach a display.
  explicit TApplication(BackendKind kind = BackendKind::Automatic);
  ~TApplication() override;

  void Initialize();

  // Makes a form owned by the application and sets reference to it; the first form made is the
  // main form.
  template <class FormClass>
  void CreateForm(FormClass*& reference) {
    reference = new FormClass(this);  // owned by the application from here on
    if (mainForm_ == nullptr) mainForm_ = reference;
  }

  // Shows the main form and handles messages until the application is told to end.
  void Run();
  // Handles every message waiting now, then returns.
  void ProcessMessages();
  // Ends the message loop once the message being handled has been handled.
  void Terminate();
  bool Terminated() const { return terminated_; }
#ifndef _WIN32
  // From here on the message loop and the pump call ready whenever fd is readable; ready takes
  // what made it so. Only the FLTK backend watches descriptors: the headless loop does not.
  void WatchReadable(int fd, std::function<void()> ready);
#endif

  TForm* MainForm() const { return mainForm_; }
  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool show) { showHint_ = show; }
  const TIcon& Icon() const { return icon_; }
  void SetIcon(TIcon icon) { icon_ = std::move(icon); }

  // The error box for an exception that escaped a handler; the loop then goes on.
  void HandleException(const std::exception& error);
  // Runs one handler of a message: an exception it raises goes to HandleException.
  template <class Handler>
  void Dispatch(Handler&& handler) noexcept {
    try {
      handler();
    } catch (const std::exception& error) {
      HandleException(error);
    } catch (...) {
      HandleUnknownException();
    }
  }

  BackendKind Kind() const { return kind_; }
  Backend& GetBackend() const { return *backend_; }

 private:
  void HandleUnknownException();

  BackendKind kind_;
  std::unique_ptr<Backend> backend_;
  std::string title_;
  bool showHint_ = true;
  TIcon icon_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

// The application object of the running program, or none.
extern TApplication* Application;

// The title a program file gives: the name without folder and extension, every letter after
// the first in lower case ("C:\x\DetectPC2CorvaneConnection.exe" -> "Detectpc2corvaneconnection").
std::string TitleFromProgramPath(std::string_view path);

// The error box's text for a message: a full stop is appended when the last character sorts
// after ".".
std::string ErrorBoxText(std::string_view message);

// Where a centred window's outer frame goes on the desktop: half the free space on each axis,
// half pixels dropped, never below 0.
struct TPoint {
  int x = 0;
  int y = 0;
  bool operator==(const TPoint&) const = default;
};
TPoint DesktopCentredOrigin(int desktopWidth, int desktopHeight, int outerWidth, int outerHeight);

}  // namespace vcl

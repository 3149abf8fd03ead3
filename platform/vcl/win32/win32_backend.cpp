// The Win32 backend: native controls in a plain top-level window.
//
// Every window procedure hands its work to the model inside Application->Dispatch, so no
// exception ever crosses a system frame.
// clang-format off
#include "windows_include.h"
#include <commctrl.h>  // builds on <windows.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rtl/synchronize.h"
#include "vcl/backend.h"
#include "vcl/stdctrls.h"

namespace vcl {
namespace {

// Initialize registers both classes; a window of either can be made only after that.
constexpr char kFormClass[] = "CorvaneForm";
constexpr char kWakeupClass[] = "CorvaneWakeup";
// Posted to the wake-up window when a synchronised call is waiting.
constexpr UINT kServeSynchronize = WM_APP + 1;
// Child ids start above the dialog ids (IDOK, IDCANCEL, ...) that IsDialogMessage sends itself.
constexpr int kFirstControlId = 100;

// The platform's default hint timing.
constexpr int kHintInitialMs = 500;
constexpr int kHintAutoPopMs = 2500;

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

LRESULT CALLBACK WakeupProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kServeSynchronize) {
    rtl::CheckSynchronize();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The size given to GetWindowTextA counts the closing zero, the length it returns does not: for
// "abc" the buffer has 4 bytes, 3 are reported and the resize cuts the zero off. The length asked
// for first may be larger than the text, so the copied count decides. A failed call gives an empty
// string.
std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthA(window);
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  const int copied = GetWindowTextA(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

class Win32Form;

// One native child window standing for one control.
class ChildPeer : public ControlPeer {
 public:
  ChildPeer(TControl& control, Win32Form& form, const char* windowClass, DWORD style);
  ~ChildPeer() override;

  void Update(Property property) override;

  // A WM_COMMAND notification from this child.
  virtual void Command(WORD) {}
  HWND Handle() const { return handle_; }

 protected:
  // Shows the whole state of the control, once the derived peer is complete.
  void ShowAll();
  // Virtual because a combo box needs a taller window than its bounds say.
  virtual void Place();
  // Receives the properties that Update does not handle itself; a peer ignores those it has no use
  // for.
  virtual void UpdateOther(Property) {}

  // Neither the control nor the form is owned. The destructor still calls form_, so a peer must be
  // destroyed before its form.
  TControl& control_;
  Win32Form& form_;
  HWND handle_ = nullptr;
};

// The native window of one form. It owns the font handle it is given and the tooltip window it
// makes on demand; the icon stays with the backend. Messages find their way back to the object
// through the pointer kept in the window's user data.
class Win32Form : public FormPeer {
 public:
  Win32Form(TForm& form, HFONT font, HICON icon);
  ~Win32Form() override;

  std::unique_ptr<ControlPeer> CreateControl(TControl& control) override;
  void Update(Property property) override;
  void Show() override;

  HWND Handle() const { return handle_; }
  HFONT Font() const { return font_; }
  // Ids count up from 100 and are not used again when a control goes, so two children of a form do
  // not share one.
  int NextControlId() { return nextId_++; }
  TForm& Model() const { return form_; }

  // The tooltip control that shows the hints of this form's controls.
  void SetHint(HWND control, const std::string& hint);

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  DWORD Style() const;
  SIZE OuterSize() const;

  TForm& form_;
  HFONT font_;
  HWND handle_ = nullptr;
  HWND tooltip_ = nullptr;
  // The window that had the focus when the form was last deactivated. It may be gone by the time
  // the form is active again, so it is checked before use.
  HWND savedFocus_ = nullptr;
  int nextId_ = kFirstControlId;
};

ChildPeer::ChildPeer(TControl& control, Win32Form& form, const char* windowClass, DWORD style)
    : control_(control), form_(form) {
  // For a child window the menu parameter carries its id. WM_COMMAND brings the id back, and
  // GetDlgItem turns it into this window again.
  handle_ = CreateWindowExA(0, windowClass, "", WS_CHILD | WS_VISIBLE | style, control.Left(),
                            control.Top(), control.Width(), control.Height(), form.Handle(),
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(form.NextControlId())),
                            Instance(), nullptr);
  // HandleMessage finds the peer through this pointer; a WM_COMMAND that comes before it is set
  // meets null and is dropped.
  SetWindowLongPtrA(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // A new control draws in the system font until it is given another. The handle is shared by the
  // form's controls and stays the form's.
  SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form.Font()), FALSE);
}

ChildPeer::~ChildPeer() {
  // An empty hint removes the tool. That comes first, while the handle that identifies the tool
  // still names a live window.
  form_.SetHint(handle_, "");
  DestroyWindow(handle_);
}

void ChildPeer::ShowAll() {
  // Items come before Text, since refilling the list disturbs the edit field. Place comes last,
  // because Caption may have given an auto-sized label new bounds.
  for (Property p : {Property::Items, Property::Caption, Property::Text, Property::Checked,
                     Property::Enabled, Property::Hint}) {
    Update(p);
  }
  Place();
}

void ChildPeer::Place() {
  MoveWindow(handle_, control_.Left(), control_.Top(), control_.Width(), control_.Height(), TRUE);
}

void ChildPeer::Update(Property property) {
  switch (property) {
    case Property::Bounds:
      Place();
      break;
    case Property::Enabled:
      EnableWindow(handle_, control_.Enabled() ? TRUE : FALSE);
      break;
    case Property::Hint:
      // The empty text takes away a hint shown so far, so turning a hint off needs no separate
      // path.
      form_.SetHint(handle_, ShowsHint(control_) ? control_.Hint() : std::string());
      break;
    default:
      UpdateOther(property);
      break;
  }
}

class LabelPeer : public ChildPeer {
 public:
  LabelPeer(TLabel& label, Win32Form& form)
      : ChildPeer(label, form, "STATIC", StaticStyle(label)), label_(label) {
    // Called here and not in the base constructor, where virtual calls would not yet reach this
    // class and label_ would not be bound. The other peers do the same.
    ShowAll();
  }

 protected:
  void UpdateOther(Property property) override {
    if (property != Property::Caption) return;
    SetWindowTextA(handle_, label_.StoredText().c_str());
    if (!label_.AutoSize()) return;
    // The label takes the size of its text in the form's font; the model learns it too.
    HDC dc = GetDC(handle_);
    // A fresh device context has the system font selected, which would give the wrong size. The
    // old object goes back before the context is released.
    HGDIOBJ old = SelectObject(dc, form_.Font());
    RECT extent{0, 0, 0, 0};
    // DT_CALCRECT draws nothing and only grows extent to fit: a text 40 pixels wide and 13 high
    // leaves right at 40 and bottom at 13. An ampersand is taken as a mnemonic prefix, just as the
    // STATIC control takes it.
    DrawTextA(dc, label_.StoredText().c_str(), -1, &extent, DT_CALCRECT | DT_LEFT | DT_NOCLIP);
    SelectObject(dc, old);
    ReleaseDC(handle_, dc);
    // The top left corner stays where it is, whatever the alignment; the size alone changes.
    label_.SetBounds(label_.Left(), label_.Top(), extent.right - extent.left,
                     extent.bottom - extent.top);
    Place();  // the model has no peer yet while this peer is being made
  }

 private:
  // Static because it runs for the base class's argument, before label_ is bound. The alignment is
  // read once, when the window is made.
  static DWORD StaticStyle(const TLabel& label) {
    switch (label.Alignment()) {
      case TAlignment::taCenter:
        return SS_CENTER;
      case TAlignment::taRightJustify:
        return SS_RIGHT;
      case TAlignment::taLeftJustify:
        break;
    }
    return SS_LEFT;
  }

  TLabel& label_;
};

class CheckBoxPeer : public ChildPeer {
 public:
  CheckBoxPeer(TCheckBox& box, Win32Form& form)
      : ChildPeer(box, form, "BUTTON",
                  WS_TABSTOP | BS_AUTOCHECKBOX |
                      (box.Alignment() == TAlignment::taLeftJustify ? BS_LEFTTEXT : 0)),
        box_(box) {
    ShowAll();
  }

  void Command(WORD code) override {
    if (code != BN_CLICKED) return;
    // BS_AUTOCHECKBOX has already changed the tick when BN_CLICKED arrives, so this reads the new
    // state and the model is only told of it.
    const bool checked = SendMessageA(handle_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    Application->Dispatch([this, checked] { box_.UserToggled(checked); });
  }

 protected:
  void UpdateOther(Property property) override {
    if (property == Property::Caption) SetWindowTextA(handle_, box_.StoredText().c_str());
    // BM_SETCHECK sends no BN_CLICKED, so a tick set by the program does not come back as a click
    // by the user.
    if (property == Property::Checked) {
      SendMessageA(handle_, BM_SETCHECK, box_.Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
    }
  }

 private:
  TCheckBox& box_;
};

// The native control holds what the user types. Typing is not reported through Command;
// CurrentText reads it from the window when asked.
class ComboBoxPeer : public ChildPeer {
 public:
  ComboBoxPeer(TComboBox& box, Win32Form& form)
      : ChildPeer(
            box, form, "COMBOBOX",
            WS_TABSTOP | WS_VSCROLL | CBS_AUTOHSCROLL |
                (box.Style() == TComboBoxStyle::csDropDown ? CBS_DROPDOWN : CBS_DROPDOWNLIST)),
        box_(box) {
    // Index 0 sets the row height of the list; -1 would mean the edit field.
    SendMessageA(handle_, CB_SETITEMHEIGHT, 0, box.ItemHeight());
    ShowAll();
  }

  std::optional<std::string> CurrentText() const override { return WindowText(handle_); }

 protected:
  void Place() override {
    // A combo box's window height includes its dropped-down list: DropDownCount rows.
    const int listHeight = box_.DropDownCount() * box_.ItemHeight() + 2;
    // With 8 rows of 13 pixels the list adds 8 * 13 + 2 = 106, so a box 21 high gets a window 127
    // high. While the list is closed just the field shows.
    MoveWindow(handle_, box_.Left(), box_.Top(), box_.Width(), box_.Height() + listHeight, TRUE);
  }
  void UpdateOther(Property property) override {
    if (property == Property::Items) {
      const std::string text = WindowText(handle_);
      SendMessageA(handle_, CB_RESETCONTENT, 0, 0);
      for (const std::string& item : box_.Items()) {
        // Without CBS_SORT each string goes to the end, which keeps the model's order. The list
        // stores its own copy.
        SendMessageA(handle_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
      }
      SetWindowTextA(handle_, text.c_str());  // emptying the list empties the edit field too
    }
    if (property == Property::Text) SetWindowTextA(handle_, box_.StoredText().c_str());
  }

 private:
  TComboBox& box_;
};

class ButtonPeer : public ChildPeer {
 public:
  ButtonPeer(TButton& button, Win32Form& form)
      : ChildPeer(button, form, "BUTTON", WS_TABSTOP | BS_PUSHBUTTON), button_(button) {
    ShowAll();
  }

  void Command(WORD code) override {
    if (code == BN_CLICKED) Application->Dispatch([this] { button_.UserClick(); });
  }

 protected:
  void UpdateOther(Property property) override {
    if (property == Property::Caption) SetWindowTextA(handle_, button_.StoredText().c_str());
  }

 private:
  TButton& button_;
};

Win32Form::Win32Form(TForm& form, HFONT font, HICON icon) : form_(form), font_(font) {
  const SIZE outer = OuterSize();
  // Passing this lets WindowProc connect window and object during creation. The style has no
  // WS_VISIBLE, so the window stays hidden until Show.
  handle_ = CreateWindowExA(0, kFormClass, form.Caption().c_str(), Style(), form.Left(), form.Top(),
                            outer.cx, outer.cy, nullptr, nullptr, Instance(), this);
  if (icon != nullptr) {
    SendMessageA(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(handle_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
}

Win32Form::~Win32Form() {
  if (tooltip_ != nullptr) DestroyWindow(tooltip_);
  SetWindowLongPtrA(handle_, GWLP_USERDATA, 0);  // the messages of the destruction go by
  DestroyWindow(handle_);
  // The font goes last, when no window that draws with it is left.
  DeleteObject(font_);
}

// Used both to create the window and to work out its outer size, so the two agree on the frame.
// Without WS_THICKFRAME the user cannot drag the border to resize.
DWORD Win32Form::Style() const {
  DWORD style = WS_CAPTION | WS_CLIPCHILDREN;
  const TBorderIcons icons = form_.BorderIcons();
  if (icons.systemMenu) style |= WS_SYSMENU;
  if (icons.minimize) style |= WS_MINIMIZEBOX;
  if (icons.maximize) style |= WS_MAXIMIZEBOX;
  if (form_.BorderStyle() == TFormBorderStyle::bsSizeable) style |= WS_THICKFRAME;
  return style;
}

// Turns the client size into the size with frame and caption. If the frame takes 8 pixels at the
// sides and bottom and 31 at the top, a 300 by 200 client gives (-8, -31, 308, 208), which is 316
// by 239.
SIZE Win32Form::OuterSize() const {
  RECT frame{0, 0, form_.ClientWidth(), form_.ClientHeight()};
  AdjustWindowRectEx(&frame, Style(), FALSE, 0);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

std::unique_ptr<ControlPeer> Win32Form::CreateControl(TControl& control) {
  return MakeControlPeer<LabelPeer, CheckBoxPeer, ComboBoxPeer, ButtonPeer>(control, *this);
}

void Win32Form::Update(Property property) {
  if (property == Property::Caption) SetWindowTextA(handle_, form_.Caption().c_str());
  if (property == Property::Bounds) {
    const SIZE outer = OuterSize();
    // The flags keep a change of bounds from raising the window or taking the focus.
    SetWindowPos(handle_, nullptr, form_.Left(), form_.Top(), outer.cx, outer.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void Win32Form::Show() {
  // Centred only while hidden: a window the user has moved does not jump when Show is called
  // again.
  if (!IsWindowVisible(handle_) && form_.Position() == TPosition::poDesktopCenter) {
    // The desktop is the area of all screens together.
    const SIZE outer = OuterSize();
    const TPoint origin =
        DesktopCentredOrigin(GetSystemMetrics(SM_CXVIRTUALSCREEN),
                             GetSystemMetrics(SM_CYVIRTUALSCREEN), outer.cx, outer.cy);
    // TForm::Show has stored this peer by now, so SetLeftTop comes back through Update with
    // Bounds, and that moves the window.
    form_.SetLeftTop(origin.x, origin.y);
  }
  ShowWindow(handle_, SW_SHOW);
  // Paints at once instead of waiting for the message loop.
  UpdateWindow(handle_);
}

void Win32Form::SetHint(HWND control, const std::string& hint) {
  // A form without hints never gets a tooltip window.
  if (hint.empty() && tooltip_ == nullptr) return;
  if (tooltip_ == nullptr) {
    tooltip_ = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, handle_, nullptr,
                               Instance(), nullptr);
    SendMessageA(tooltip_, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELPARAM(kHintInitialMs, 0));
    SendMessageA(tooltip_, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(kHintAutoPopMs, 0));
  }
  TOOLINFOA tool{};
  // The size of the record that every version of the common controls accepts.
  tool.cbSize = TTTOOLINFOA_V2_SIZE;
  // TTF_IDISHWND makes uId a window handle, so the tool covers the whole control. TTF_SUBCLASS
  // lets the tooltip watch the control's mouse messages itself, so the message loop need not relay
  // them.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = handle_;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  // Removing before adding replaces the text and prevents a second tool for the same control. If
  // there was none, the removal has no effect.
  SendMessageA(tooltip_, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  if (hint.empty()) return;
  tool.lpszText = const_cast<char*>(hint.c_str());  // copied by the tooltip control
  SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

LRESULT CALLBACK Win32Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* created =
        static_cast<Win32Form*>(reinterpret_cast<const CREATESTRUCTA*>(lParam)->lpCreateParams);
    created->handle_ = window;  // CreateWindowExA has not returned it yet
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* self = reinterpret_cast<Win32Form*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Messages that arrive before WM_NCCREATE, or after the destructor has cleared the pointer, get
  // the system's default handling.
  if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT Win32Form::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // The low word is the child's id, the high word its notification code. Escape arrives from
    // IsDialogMessageA as IDCANCEL, which is 2; no child has an id below 100, so nothing happens.
    case WM_COMMAND: {
      HWND child = GetDlgItem(handle_, LOWORD(wParam));
      auto* peer = child == nullptr
                       ? nullptr
                       : reinterpret_cast<ChildPeer*>(GetWindowLongPtrA(child, GWLP_USERDATA));
      if (peer != nullptr) peer->Command(HIWORD(wParam));
      return 0;
    }
    case WM_CLOSE:
      // The form stays until the application frees it; closing the main form ends the loop.
      Application->Dispatch([this] { form_.Close(); });
      // Passing the message on to DefWindowProcA would destroy the window while the form still
      // uses it.
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        savedFocus_ = GetFocus();
      } else {
        // The focus goes back where it was, or to the first control in tab order.
        HWND target = savedFocus_ != nullptr && IsChild(handle_, savedFocus_)
                          ? savedFocus_
                          : GetNextDlgTabItem(handle_, nullptr, FALSE);
        if (target != nullptr) SetFocus(target);
      }
      // The default handling would give the focus to the form's own window and take it from the
      // control just chosen.
      return 0;
    default:
      break;
  }
  return DefWindowProcA(handle_, message, wParam, lParam);
}

// Pumps the thread's messages and serves synchronised calls between them. Initialize must run
// before a form is made, as it registers the window classes and loads the icon that forms use.
class Win32Backend : public Backend {
 public:
  ~Win32Backend() override {
    // Cleared before the window goes, so that a later synchronised call does not post to a dead
    // handle.
    rtl::SetMainThreadWakeup(nullptr);
    if (wakeup_ != nullptr) DestroyWindow(wakeup_);
  }

  void Initialize(TApplication& application) override {
    // These classes include the tooltip control that SetHint creates.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);

    // The icon is read once, so it must be set before Initialize. Without a name icon_ stays null
    // and the forms set no icon of their own.
    if (!application.Icon().resourceName.empty()) {
      icon_ = LoadIconA(Instance(), application.Icon().resourceName.c_str());
    }
    WNDCLASSEXA form{};
    form.cbSize = sizeof(form);
    form.lpfnWndProc = Win32Form::WindowProc;
    form.hInstance = Instance();
    form.hIcon = icon_;
    form.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // A class brush names a system colour by its index plus one.
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form.lpszClassName = kFormClass;
    RegisterClassExA(&form);

    WNDCLASSEXA wakeup{};
    wakeup.cbSize = sizeof(wakeup);
    wakeup.lpfnWndProc = WakeupProc;
    wakeup.hInstance = Instance();
    wakeup.lpszClassName = kWakeupClass;
    RegisterClassExA(&wakeup);
    // A message-only window: a message posted to it also reaches a modal loop (an error box),
    // where a message for the thread alone would be lost.
    wakeup_ = CreateWindowExA(0, kWakeupClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance(),
                              nullptr);
    HWND target = wakeup_;
    // The function holds a copy of the handle, not this. PostMessageA returns without waiting for
    // the main thread.
    rtl::SetMainThreadWakeup([target] { PostMessageA(target, kServeSynchronize, 0, 0); });
  }

  std::unique_ptr<FormPeer> CreateForm(TForm& form) override {
    const TFont& font = form.Font();
    // The height passes through as it stands: a negative one asks for character height, a positive
    // one for cell height.
    HFONT handle = CreateFontA(font.height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL,
                               font.italic ? TRUE : FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH | FF_DONTCARE, font.name.c_str());
    auto peer = std::make_unique<Win32Form>(form, handle, icon_);
    // HandleOne looks here to see which windows get dialog keys; it also drops the entries of
    // destroyed ones.
    forms_.push_back(peer->Handle());
    return peer;
  }

  void Run(TApplication& application) override {
    // Takes one message at a time, so termination is tested between any two. The thread sleeps
    // only when neither a message nor a synchronised call was found; a call that arrives just
    // before WaitMessage has posted a message, which ends the wait.
    while (!application.Terminated()) {
      if (HandleOne(application)) continue;
      if (rtl::CheckSynchronize()) continue;
      if (!application.Terminated()) WaitMessage();
    }
  }

  void ProcessMessages(TApplication& application) override {
    // Also handles messages that the handlers themselves post, and does not stop when the
    // application is told to end.
    while (HandleOne(application)) {
    }
    rtl::CheckSynchronize();
  }

  void Terminate() override {
    // WM_NULL does nothing except end WaitMessage, so that Run tests the flag again. Before
    // Initialize there is no window, and Run's first test is enough.
    if (wakeup_ != nullptr) PostMessageA(wakeup_, WM_NULL, 0, 0);
  }

  void ShowErrorBox(const std::string& title, const std::string& text) override {
    // Returns when the user closes the box, which runs its own message loop until then. With no
    // active window the owner is null and the box stands alone.
    MessageBoxA(GetActiveWindow(), text.c_str(), title.c_str(), MB_ICONSTOP | MB_OK);
  }

 private:
  // Takes one waiting message and handles it; false when none was waiting.
  bool HandleOne(TApplication& application) {
    MSG message;
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) return false;
    // WM_QUIT belongs to no window, so it is turned into the flag that Run tests.
    if (message.message == WM_QUIT) {
      application.Terminate();
      return true;
    }
    // The tab key and the dialog keys move between a form's controls.
    HWND root = message.hwnd == nullptr ? nullptr : GetAncestor(message.hwnd, GA_ROOT);
    // The system may give a destroyed window's handle to a new one, so dead entries go before the
    // search.
    forms_.erase(std::remove_if(forms_.begin(), forms_.end(),
                                [](HWND form) { return IsWindow(form) == FALSE; }),
                 forms_.end());
    const bool isForm = std::find(forms_.begin(), forms_.end(), root) != forms_.end();
    // When IsDialogMessageA returns true it has handled the message, and dispatching it again
    // would handle it twice. Messages for windows outside the forms skip this step.
    if (!(isForm && IsDialogMessageA(root, &message))) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    return true;
  }

  HICON icon_ = nullptr;
  HWND wakeup_ = nullptr;
  std::vector<HWND> forms_;
};

}  // namespace

std::unique_ptr<Backend> CreateNativeBackend() { return std::make_unique<Win32Backend>(); }

std::string NativeDisplayProblem() { return {}; }  // Windows always has its desktop

}  // namespace vcl

// The control base of the window layer.
//
// A control is a model: it holds every state the program sees (caption, bounds, enabled,
// hint, ...). Once its window is shown, a backend attaches a peer, the native widget, and the
// model keeps it in step: setters push their value to the peer, and what the user can change
// (a combo box's text, a check box's tick) is read back from it. Headless there is no peer and
// the model is all there is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rtl/classes.h"

namespace vcl {

class TForm;
class ControlPeer;

// A click or change handler: the control that raised it is the sender.
using TNotifyEvent = std::function<void(rtl::TObject* sender)>;

enum class TAlignment : std::uint8_t { taLeftJustify, taRightJustify, taCenter };

// The colours the layouts use, as the system's named colours.
enum class TColor : std::uint8_t { clBtnFace, clWindow, clWindowText };

// The character set of a font: the system's default one (its Windows value is 1).
enum class TFontCharset : std::uint8_t { Default = 1 };

struct TFont {
  std::string name = "MS Sans Serif";
  int height = -11;  // negative: character height in pixels (8 point at 96 pixels per inch)
  TColor color = TColor::clWindowText;
  TFontCharset charset = TFontCharset::Default;
  bool bold = false;
  bool italic = false;
};

struct TRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const TRect&) const = default;
};

// The properties a peer is told about when they change.
enum class Property : std::uint8_t { Caption, Text, Bounds, Enabled, Checked, Items, Hint };

std::string_view PropertyName(Property property);

// Called after a named control's caption, text, enabled or checked state was changed by the
// program (not by the user). Tests record the scan's outputs with it; CORVANE_VCL_TRACE=1 prints
// every such change to stderr as "<name>.<property>=<value>".
using ChangeObserver =
    std::function<void(const class TControl& control, Property property, const std::string& value)>;
void SetChangeObserver(ChangeObserver observer);

class TControl : public rtl::TComponent {
 public:
  explicit TControl(rtl::TComponent* owner);
  ~TControl() override;

  TForm* Parent() const { return parent_; }
  void SetParent(TForm* parent);

  int Left() const { return bounds_.left; }
  int Top() const { return bounds_.top; }
  int Width() const { return bounds_.width; }
  int Height() const { return bounds_.height; }
  const TRect& BoundsRect() const { return bounds_; }
  void SetBounds(int left, int top, int width, int height);

  // Caption and Text are one string, as on every control of this layer.
  std::string Caption() const { return Text(); }
  void SetCaption(std::string caption) { SetText(std::move(caption)); }
  virtual std::string Text() const { return text_; }
  virtual void SetText(std::string text);
  // Backends: the text as the program (or a user edit reported to the model) last set it,
  // without asking the peer.
  const std::string& StoredText() const { return text_; }

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool show);

  // Tab order: -1 for a control that takes no focus.
  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int order) { tabOrder_ = order; }
  bool TabStop() const { return tabOrder_ >= 0; }

  TNotifyEvent OnClick;

  // Runs OnClick when it is assigned.
  virtual void Click();

  // What a click of the user does to this control: nothing on a disabled control; a button
  // clicks, a check box toggles and clicks. Backends and simulated input call it.
  virtual void UserClick() {}

  // Backends: the native widget, or none.
  ControlPeer* Peer() const { return peer_.get(); }
  void AttachPeer(std::unique_ptr<ControlPeer> peer);
  void DetachPeer();

 protected:
  void Changed(Property property);
  void Notify(Property property, const std::string& value) const;

  std::string text_;

 private:
  TForm* parent_ = nullptr;
  TRect bounds_;
  bool enabled_ = true;
  std::string hint_;
  bool showHint_ = false;
  int tabOrder_ = -1;
  std::unique_ptr<ControlPeer> peer_;
};

}  // namespace vcl

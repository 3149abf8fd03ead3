/*
 * Keeps a control's properties in the model and passes changes on to its native widget. A setter
 * stores the new value first, then calls Changed, which updates the peer if there is one. Text and
 * enabled changes also go through Notify to one process-wide observer and an optional trace.
 * SetParent ties the widget's life to the form the control sits on.
 */
#include "vcl/controls.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "vcl/backend.h"
#include "vcl/forms.h"

namespace vcl {
namespace {

ChangeObserver& Observer() {
  static ChangeObserver observer;
  return observer;
}

bool TraceRequested() {
  // The environment is read once, at the first call; only the exact value "1" turns tracing on,
  // and later changes have no effect.
  static const bool requested = [] {
    const char* value = std::getenv("CORVANE_VCL_TRACE");
    return value != nullptr && std::string(value) == "1";
  }();
  return requested;
}

}  // namespace

std::string_view PropertyName(Property property) {
  switch (property) {
    case Property::Caption:
      return "Caption";
    case Property::Text:
      return "Text";
    case Property::Bounds:
      return "Bounds";
    case Property::Enabled:
      return "Enabled";
    case Property::Checked:
      return "Checked";
    case Property::Items:
      return "Items";
    case Property::Hint:
      return "Hint";
  }
  return "?";
}

void SetChangeObserver(ChangeObserver observer) { Observer() = std::move(observer); }

TControl::TControl(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TControl::~TControl() {
  // The widget goes first, while the control is still listed in its form.
  DetachPeer();
  if (parent_ != nullptr) parent_->RemoveControl(this);
}

void TControl::SetParent(TForm* parent) {
  if (parent == parent_) return;
  DetachPeer();
  if (parent_ != nullptr) parent_->RemoveControl(this);
  parent_ = parent;
  if (parent_ == nullptr) return;
  parent_->InsertControl(this);
  // A form without a window yet gives the control no widget here; CreateControl may also return
  // nullptr, and Changed then does nothing.
  if (parent_->Peer() != nullptr) AttachPeer(parent_->Peer()->CreateControl(*this));
}

void TControl::SetBounds(int left, int top, int width, int height) {
  const TRect bounds{left, top, width, height};
  if (bounds == bounds_) return;
  bounds_ = bounds;
  Changed(Property::Bounds);
}

void TControl::SetText(std::string text) {
  text_ = std::move(text);
  Changed(Property::Caption);
  Notify(Property::Caption, text_);
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Changed(Property::Enabled);
  Notify(Property::Enabled, enabled ? "true" : "false");
}

void TControl::SetHint(std::string hint) {
  hint_ = std::move(hint);
  Changed(Property::Hint);
}

void TControl::SetShowHint(bool show) {
  showHint_ = show;
  // There is no property for the flag itself: whether a hint shows depends on flag and text
  // together, so both setters report Hint.
  Changed(Property::Hint);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::AttachPeer(std::unique_ptr<ControlPeer> peer) { peer_ = std::move(peer); }

void TControl::DetachPeer() { peer_.reset(); }

void TControl::Changed(Property property) {
  if (peer_ != nullptr) peer_->Update(property);
}

void TControl::Notify(Property property, const std::string& value) const {
  if (Observer()) Observer()(*this, property, value);
  if (TraceRequested()) {
    // On stderr: stdout is the program's output (corvane-detect --json), which a trace must not
    // break.
    std::fprintf(stderr, "%s.%s=%s\n", Name().c_str(), std::string(PropertyName(property)).c_str(),
                 value.c_str());
  }
}

}  // namespace vcl

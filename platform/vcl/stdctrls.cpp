/*
 * Keeps the state of the standard controls and separates changes by the program from input by the
 * user. The setters store a value and then announce it, while user input that counts as a click
 * ends in Click.
 */
#include "vcl/stdctrls.h"

#include <utility>

#include "vcl/backend.h"

namespace vcl {

TLabel::TLabel(rtl::TComponent* owner) : TControl(owner) {}

TCheckBox::TCheckBox(rtl::TComponent* owner) : TControl(owner) { SetTabOrder(0); }

void TCheckBox::SetChecked(bool checked) {
  checked_ = checked;
  Changed(Property::Checked);
  Notify(Property::Checked, checked ? "true" : "false");
}

void TCheckBox::UserClick() {
  if (!Enabled()) return;
  checked_ = !checked_;
  Changed(Property::Checked);
  Click();
}

// Takes the new state as given and, unlike UserClick, neither flips it nor calls Changed.
void TCheckBox::UserToggled(bool checked) {
  checked_ = checked;
  Click();
}

TComboBox::TComboBox(rtl::TComponent* owner) : TControl(owner) { SetTabOrder(0); }

std::string TComboBox::Text() const {
  // The peer's current text comes first; text_ answers when there is no peer or it gives no text.
  if (Peer() != nullptr) {
    if (auto current = Peer()->CurrentText()) return std::move(*current);
  }
  return text_;
}

void TComboBox::SetText(std::string text) {
  text_ = std::move(text);
  Changed(Property::Text);
  Notify(Property::Text, text_);
}

void TComboBox::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  Changed(Property::Items);
}

void TComboBox::UserEdited(std::string text) { text_ = std::move(text); }

TButton::TButton(rtl::TComponent* owner) : TControl(owner) { SetTabOrder(0); }

void TButton::UserClick() {
  if (Enabled()) Click();
}

}  // namespace vcl

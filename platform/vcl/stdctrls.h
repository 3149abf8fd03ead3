// The standard controls: label, check box, combo box, push button.
#pragma once

#include <string>
#include <vector>

#include "vcl/controls.h"

namespace vcl {

class TLabel : public TControl {
 public:
  explicit TLabel(rtl::TComponent* owner);

  // An auto-sized label takes the size of its text whenever its window can measure it.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize) { autoSize_ = autoSize; }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment alignment) { alignment_ = alignment; }

 private:
  bool autoSize_ = true;
  TAlignment alignment_ = TAlignment::taLeftJustify;
};

class TCheckBox : public TControl {
 public:
  explicit TCheckBox(rtl::TComponent* owner);

  // The tick as the user last left it. Setting it does not run OnClick.
  bool Checked() const { return checked_; }
  void SetChecked(bool checked);

  // Where the caption stands: taRightJustify puts it right of the box.
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment alignment) { alignment_ = alignment; }

  void UserClick() override;

  // Backends: the user has changed the tick in the native widget.
  void UserToggled(bool checked);

 private:
  bool checked_ = false;
  TAlignment alignment_ = TAlignment::taRightJustify;
};

enum class TComboBoxStyle : std::uint8_t { csDropDown, csDropDownList };

class TComboBox : public TControl {
 public:
  explicit TComboBox(rtl::TComponent* owner);

  // The text of the edit field, as the user may have typed it.
  std::string Text() const override;
  void SetText(std::string text) override;

  const std::vector<std::string>& Items() const { return items_; }
  void SetItems(std::vector<std::string> items);

  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle style) { style_ = style; }
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int height) { itemHeight_ = height; }
  int DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(int count) { dropDownCount_ = count; }
  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted) { sorted_ = sorted; }

  // Backends and simulated input: the user has typed text or picked an item.
  void UserEdited(std::string text);

 private:
  std::vector<std::string> items_;
  TComboBoxStyle style_ = TComboBoxStyle::csDropDown;
  int itemHeight_ = 13;
  int dropDownCount_ = 8;
  bool sorted_ = false;
};

class TButton : public TControl {
 public:
  explicit TButton(rtl::TComponent* owner);

  void UserClick() override;
};

}  // namespace vcl

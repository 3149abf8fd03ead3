// The detector window's stored layout: its geometry, captions, texts, port list and hint, and
// Comm1's settings, as data. The form's constructor turns it into the window's six components;
// keeping it apart from the scan's code keeps the window's look in one place of its own.
// Positions and sizes are pixels at 96 pixels per inch.
#pragma once

#include "comm/CommPort.h"
#include "f_PC2CorvaneDector.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace detector_layout {

struct FormLayout {
  const char* caption;
  int left, top;  // stored, but the window is centred on the desktop when shown
  int clientWidth, clientHeight;
  vcl::TFormBorderStyle borderStyle;
  vcl::TBorderIcons borderIcons;
  vcl::TPosition position;
  vcl::TColor color;
  const char* fontName;
  int fontHeight;
  vcl::TColor fontColor;
  int pixelsPerInch;
  int textHeight;
};

struct Bounds {
  int left, top, width, height;
};

struct LabelLayout {
  const char* name;
  Bounds bounds;
  const char* caption;
  bool autoSize;
  vcl::TAlignment alignment;
};

struct CheckBoxLayout {
  const char* name;
  Bounds bounds;
  int tabOrder;
  const char* caption;
  vcl::TAlignment alignment;  // where the caption stands
  bool checked;
};

struct ComboBoxLayout {
  const char* name;
  Bounds bounds;
  int tabOrder;
  vcl::TComboBoxStyle style;
  const char* text;
  bool enabled;
  int firstItemPort;  // the list: "COM" and each number from the first to the last
  int lastItemPort;
  bool sorted;
  int itemHeight;
  int dropDownCount;
};

struct ButtonLayout {
  const char* name;
  Bounds bounds;
  int tabOrder;
  const char* caption;
  const char* hint;
  bool showHint;
};

struct CommLayout {
  const char* name;
  const char* deviceName;
  comm::TCommEventType monitorEvents;
  comm::TCommOptions options;
};

constexpr FormLayout kForm{
    .caption = "Detect PC to Corvane Connection",
    .left = 428,
    .top = 300,
    .clientWidth = 351,
    .clientHeight = 117,
    .borderStyle = vcl::TFormBorderStyle::bsSingle,
    .borderIcons = {.systemMenu = true, .minimize = true, .maximize = false},
    .position = vcl::TPosition::poDesktopCenter,
    .color = vcl::TColor::clBtnFace,
    .fontName = "MS Sans Serif",
    .fontHeight = -11,
    .fontColor = vcl::TColor::clWindowText,
    .pixelsPerInch = 96,
    .textHeight = 13,
};

// The controls in the order of the stored layout.
constexpr LabelLayout kLbCOMPort{
    .name = "lbCOMPort",
    .bounds = {188, 16, 46, 13},
    .caption = "COM Port",
    .autoSize = true,
    .alignment = vcl::TAlignment::taLeftJustify,
};

constexpr LabelLayout kLbPrompt{
    .name = "lbPrompt",
    .bounds = {100, 88, 145, 17},
    .caption = "",
    .autoSize = false,
    .alignment = vcl::TAlignment::taCenter,
};

constexpr CheckBoxLayout kCbAutoSelectCOMPort{
    .name = "cbAutoSelectCOMPort",
    .bounds = {34, 14, 131, 17},
    .tabOrder = 0,
    .caption = "Auto-detect COM Port",
    .alignment = vcl::TAlignment::taRightJustify,
    .checked = true,
};

constexpr ComboBoxLayout kCbPort{
    .name = "cbPort",
    .bounds = {238, 12, 65, 21},
    .tabOrder = 1,
    .style = vcl::TComboBoxStyle::csDropDown,
    .text = "COM1",
    .enabled = false,
    .firstItemPort = detector_scan::kFirstAutoPort,
    .lastItemPort = detector_scan::kLastAutoPort,
    .sorted = false,
    .itemHeight = 13,
    .dropDownCount = 8,
};

constexpr ButtonLayout kBtCheck{
    .name = "btCheck",
    .bounds = {100, 52, 145, 25},
    .tabOrder = 2,
    .caption = "Detect Connection",
    .hint = "For Corvane Ver. 2.xx, you must enter RS-232 mode.",
    .showHint = true,
};

constexpr CommLayout kComm1{
    .name = "Comm1",
    .deviceName = "Com2",
    .monitorEvents = comm::AllCommEvents,
    .options = comm::TCommOptions{},
};

}  // namespace detector_layout

// The font a form's texts are drawn in; see fltk_font_fit.h.
#include "fltk_font_fit.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vcl/stdctrls.h"

namespace vcl::fltk {

int TextWidth(const std::string& text, Fl_Font font, Fl_Fontsize size) {
  fl_font(font, size);
  return static_cast<int>(std::ceil(fl_width(text.c_str())));
}

namespace {

// Stand-ins for a missing font, nearest first: fonts of the same widths come before look-alikes.
const std::vector<std::string>& FontStandIns(const std::string& name) {
  static const std::vector<std::string> sansSerif = {"Microsoft Sans Serif", "Arial",
                                                     "Liberation Sans", "Nimbus Sans", "Helvetica"};
  static const std::vector<std::string> none;
  return name == "MS Sans Serif" ? sansSerif : none;
}

bool SameName(const char* a, const std::string& b) {
  return std::equal(b.begin(), b.end(), a, a + std::strlen(a), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The regular faces installed of name and its stand-ins, nearest first.
std::vector<Fl_Font> InstalledFaces(const std::string& name) {
  const int count = Fl::set_fonts(nullptr);
  std::vector<std::string> wanted{name};
  const auto& standIns = FontStandIns(name);
  wanted.insert(wanted.end(), standIns.begin(), standIns.end());
  std::vector<Fl_Font> faces;
  for (const std::string& family : wanted) {
    for (int i = 0; i < count; ++i) {
      const char* face = Fl::get_font(static_cast<Fl_Font>(i));
      // FLTK marks the regular face of a family with a leading blank.
      if (face != nullptr && face[0] == ' ' && SameName(face + 1, family)) {
        faces.push_back(static_cast<Fl_Font>(i));
        break;
      }
    }
  }
  return faces;
}

// Where the widgets leave room for text, in pixels: a check box draws its box (as wide as the
// font is high) 2 pixels in and the caption 2 pixels after it; a button keeps its frame; an
// edit field its frame, a margin and the drop-down arrow.
constexpr int kCheckBoxGaps = 2 + 2;
constexpr int kButtonFrame = 2 * 3;
constexpr int kComboBoxArrow = 17;
constexpr int kEditFrame = 2 * 3;

bool Overlap(const TRect& a, const TRect& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
         b.top < a.top + a.height;
}

// Whether, in this font, every control's text stays inside the control and an auto-sized label
// (which grows with its text) stays off every other control.
bool CaptionsFit(const TForm& form, Fl_Font font, Fl_Fontsize size) {
  for (const TControl* control : form.Controls()) {
    const TRect& r = control->BoundsRect();
    if (const auto* label = dynamic_cast<const TLabel*>(control)) {
      const int width = TextWidth(label->StoredText(), font, size);
      if (!label->AutoSize()) {
        if (width > r.width) return false;
        continue;
      }
      const TRect grown{r.left, r.top, width, std::max(r.height, static_cast<int>(size))};
      for (const TControl* other : form.Controls()) {
        if (other != control && Overlap(grown, other->BoundsRect())) return false;
      }
    } else if (dynamic_cast<const TCheckBox*>(control) != nullptr) {
      if (size + kCheckBoxGaps + TextWidth(control->StoredText(), font, size) > r.width) {
        return false;
      }
    } else if (dynamic_cast<const TButton*>(control) != nullptr) {
      if (TextWidth(control->StoredText(), font, size) + kButtonFrame > r.width) return false;
    } else if (const auto* box = dynamic_cast<const TComboBox*>(control)) {
      std::vector<std::string> texts = box->Items();
      texts.push_back(box->StoredText());
      for (const std::string& text : texts) {
        if (TextWidth(text, font, size) + kEditFrame + kComboBoxArrow > r.width) return false;
      }
    }
  }
  return true;
}

}  // namespace

LayoutFont ChooseFont(const TForm& form) {
  const std::string& name = form.Font().name;
  const auto size = static_cast<Fl_Fontsize>(std::abs(form.Font().height));
  std::vector<Fl_Font> faces = InstalledFaces(name);
  if (faces.empty()) {
    static bool told = false;  // once a program: every form would say the same
    if (!told && !FontStandIns(name).empty()) {
      std::fprintf(stderr,
                   "No font of the widths of \"%s\" is installed (such as Liberation Sans, "
                   "Debian package fonts-liberation): texts are drawn smaller, in another "
                   "font.\n",
                   name.c_str());
      told = true;
    }
    faces.push_back(FL_HELVETICA);
  }
  for (Fl_Font face : faces) {
    if (CaptionsFit(form, face, size)) return {face, size};
  }
  for (Fl_Fontsize smaller = size - 1; smaller >= kSmallestFontSize; --smaller) {
    if (CaptionsFit(form, faces.front(), smaller)) return {faces.front(), smaller};
  }
  return {faces.front(), kSmallestFontSize};
}

}  // namespace vcl::fltk

// The font a form's texts are drawn in on Linux: the layout's own, or a stand-in of the same
// widths, or, where no installed font lets every caption fit, a smaller size.
#pragma once

#include <FL/Enumerations.H>

#include <string>

#include "fltk_widgets.h"
#include "vcl/forms.h"

namespace vcl::fltk {

// Below this a text is no longer readable: a form whose texts do not fit even so overlaps.
inline constexpr Fl_Fontsize kSmallestFontSize = 6;

// The width of a text as FLTK draws it in a font.
int TextWidth(const std::string& text, Fl_Font font, Fl_Fontsize size);

// Chosen by what the form's texts measure: the form's own font or the first installed stand-in
// in which every caption fits at the form's size. When none fits, the nearest one (FLTK's
// sans-serif when none is installed) at the largest size at which they fit: smaller text, but
// no caption cut off or drawn over another control. Says once on stderr when no font of the
// layout's widths is installed.
LayoutFont ChooseFont(const TForm& form);

}  // namespace vcl::fltk

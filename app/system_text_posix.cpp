// On POSIX systems the system's text is taken as UTF-8 as it is: what is not is escaped where it
// is written (text_escape.h).
#include "system_text.h"

namespace cli {

std::string SystemTextToUtf8(const std::string& text) { return text; }

}  // namespace cli

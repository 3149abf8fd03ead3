// Text the system hands over (arguments, device names, messages), as UTF-8 for corvane-detect's
// JSON documents.
#pragma once

#include <string>

namespace cli {

// On POSIX systems the text is UTF-8 already; on Windows it comes in the ANSI code page.
std::string SystemTextToUtf8(const std::string& text);

}  // namespace cli

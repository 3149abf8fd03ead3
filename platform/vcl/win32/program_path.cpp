#include <string>
#include <vector>

#include "vcl/backend.h"
#include "windows_include.h"

namespace vcl {

std::string ProgramFilePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // the path was cut: try again with more room
  }
}

}  // namespace vcl

/*
 * Reads the running program's path from the /proc/self/exe link, cut to the length readlink
 * reports, or gives an empty string on failure.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "vcl/backend.h"

namespace vcl {

std::string ProgramFilePath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace vcl

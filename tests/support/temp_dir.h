// A fresh temporary directory for a test or benchmark, removed with everything in it.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane_test {

class TempDir {
 public:
  // Named <prefix>-XXXXXX in the system's temporary directory, so a leftover tells its origin;
  // by default the prefix is the program's own name.
  explicit TempDir(std::string_view prefix = program_invocation_short_name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A path inside, as text: what the system calls under test take.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane_test

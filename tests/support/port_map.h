// A private port map: COMM_PORT_DIR pointing at a fresh directory of comN links, so that a COM
// name reaches only what a test or benchmark put there, never a serial port of the machine.
#pragma once

#include <filesystem>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"

namespace corvane_test {

// COMM_PORT_DIR points at this map's directory while the object lives.
class PortMap {
 public:
  PortMap() = default;
  explicit PortMap(std::string_view prefix) : dir_(prefix) {}

  const std::filesystem::path& path() const { return dir_.path(); }
  // Adds the entry comN -> target and answers its path.
  std::filesystem::path Link(unsigned number, const std::filesystem::path& target) const {
    const std::filesystem::path entry = dir_.path() / ("com" + std::to_string(number));
    std::filesystem::create_symlink(target, entry);
    return entry;
  }

 private:
  TempDir dir_;
  ScopedEnv variable_{"COMM_PORT_DIR", dir_.path().string()};
};

}  // namespace corvane_test

// COM names as a scan uses them: held still while it runs, and the device each one opens.
//
// On Linux COMn is the n-th serial port of the system (see "COM names on Linux" in docs/ports.md),
// so plugging or pulling an adapter moves the names of the ports after it. A scan holds the names
// for as long as it runs: each leads to the device it led to when the scan began. On Windows a
// COM name belongs to its device already, and holding them changes nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace port_names {

// While one lives, COM names resolve as they did when it was made (in the whole process).
// Holds made while another lives must end in the reverse order of their making.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path or device the device name ("COM3", or a path) opens now, when it leads anywhere.
std::optional<std::string> PathOf(const std::string& deviceName);

}  // namespace port_names

// Test support for the POSIX serial backend: a pseudo-terminal whose far side (the "device")
// the test drives itself, a port map directory, and small measuring helpers.
//
// Every test binary that links this runs with COMM_PORT_DIR pointing at an empty directory of
// its own from the start, so no COM name can ever reach the machine's real serial ports.
#pragma once

#include <asm/termbits.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "serial/serial.h"
#include "temp_dir.h"
#include "wait.h"

namespace serialtest {

using namespace std::chrono_literals;

// A temporary directory, removed with everything in it; paths in it as strings.
class TempDir {
 public:
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  corvane_test::TempDir dir_{"serial-test"};
  std::string path_ = dir_.path().string();
};

// The far (master) side of a pseudo-terminal: what a device on the line would see.
class FarSide {
 public:
  FarSide();
  ~FarSide();
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  // The port's side, e.g. /dev/pts/7.
  const std::string& DevicePath() const { return path_; }
  void Write(std::string_view bytes);
  // Up to count bytes, waiting at most limit in all.
  std::string Read(std::size_t count, std::chrono::milliseconds limit);
  // The port's settings as the device side sees them.
  termios2 DeviceSettings() const;
  // Closes the device side: for the port, the device vanishes.
  void Unplug();

 private:
  int master_ = -1;
  std::string path_;
};

// A port map directory; COMM_PORT_DIR points at it while the object lives.
class PortDirectory {
 public:
  PortDirectory();
  ~PortDirectory();
  PortDirectory(const PortDirectory&) = delete;
  PortDirectory& operator=(const PortDirectory&) = delete;
  // Adds the entry comN -> target and answers its path.
  std::string Link(unsigned number, const std::string& target);
  const std::string& Path() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// CreateFileA as the component calls it: read and write, no sharing, open existing, overlapped.
winapi::HANDLE OpenAsComponent(const char* name);

// Every member of a block, readable in a failure message; equal texts mean equal blocks.
std::string Describe(const winapi::DCB& block);

using corvane_test::WaitUntil;

// The waiting input count by ClearCommError, or -1 when that fails.
long InputCount(winapi::HANDLE port);
int CountOpenDescriptors();
int CountThreads();
std::chrono::microseconds ProcessCpuTime();

}  // namespace serialtest

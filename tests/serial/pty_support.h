// Test support for the POSIX serial backend: a pseudo-terminal whose far side (the "device")
// the test drives itself, and small helpers over the serial services.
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

#include "port_map.h"
#include "process_usage.h"
#include "pseudo_terminal.h"
#include "serial/serial.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace serialtest {

using namespace std::chrono_literals;

using corvane_test::AsleepInPoll;
using corvane_test::OpenDescriptorCount;
using corvane_test::PortMap;
using corvane_test::ProcessCpuTime;
using corvane_test::TempDir;
using corvane_test::ThisThreadId;
using corvane_test::ThreadCount;
using corvane_test::TimesSlept;
using corvane_test::WaitUntil;

// The far (master) side of a pseudo-terminal: what a device on the line would see.
class FarSide : public corvane_test::Pty {
 public:
  // The port's settings as the device side sees them.
  termios2 DeviceSettings() const;
  // Whether the kernel interface has TCGETS2/TCSETS2, which alone carry a rate without a Bnnn
  // code (QEMU's user mode has only the classic TCGETS/TCSETS).
  bool CarriesAnyRate() const;
};

// CreateFileA as the component calls it: read and write, no sharing, open existing, overlapped.
winapi::HANDLE OpenAsComponent(const char* name);

// Every member of a block, readable in a failure message; equal texts mean equal blocks.
std::string Describe(const winapi::DCB& block);

// The waiting input count by ClearCommError, or -1 when that fails.
long InputCount(winapi::HANDLE port);

}  // namespace serialtest

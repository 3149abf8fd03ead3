// corvane-detect as a user runs it on a PC with real UARTs: no COMM_PORT_DIR, the system's own
// port order (COM1 is ttyS0, the console), a simulated Corvane on the host end of ttyS1 (COM2).
// Skips outside the guest (see guest.h).
#include <asm/termbits.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "guest.h"
#include "scoped_env.h"

namespace {

using namespace uart_test;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DetectorTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (IsSkipped()) return;
    const char* program = std::getenv("CORVANE_DETECT");
    detector_ = program != nullptr ? program : "corvane-detect";
  }
  ProgramRun Detect(const std::string& arguments) const {
    return RunCommand(detector_ + " " + arguments + " 2>&1");
  }

  std::string detector_;
  // As on a PC with real UARTs: COM names are the system's own ports.
  corvane_test::ScopedEnv noPortMap_{"COMM_PORT_DIR", std::nullopt};
};

// The console's settings, read without touching the line.
termios2 ConsoleSettings() {
  const DriverView console(kConsolePort);
  termios2 settings{};
  if (::ioctl(console.Fd(), TCGETS2, &settings) != 0)
    throw std::system_error(errno, std::generic_category(), "TCGETS2");
  return settings;
}

TEST_F(DetectorTest, FindsTheSimulatedCorvaneOnARealUart) {
  const ProgramRun run = Detect("");
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_FALSE(Lines(run.output).empty());
  EXPECT_EQ(Lines(run.output).back(), "Found Corvane at COM2.") << run.output;
}

TEST_F(DetectorTest, PrintsFailedWhenNothingAnswers) {
  const ProgramRun run = Detect("--port COM3");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output, "Failed!\n");
}

TEST_F(DetectorTest, VerboseSaysWhatCameOfEachRealPort) {
  const ProgramRun run = Detect("--verbose --port COM3");
  EXPECT_EQ(run.output, "COM3: opened, no answer to \"?\" or \"M\"\nFailed!\n");
  const ProgramRun found = Detect("--verbose --port COM2");
  EXPECT_EQ(found.output, "COM2: found\nFound Corvane at COM2.\n");
  const ProgramRun missing = Detect("--verbose --port COM5");
  EXPECT_EQ(missing.output, "COM5: no such port\nFailed!\n");
}

TEST_F(DetectorTest, ListNamesEveryRealUartInTheSystemsOrder) {
  const ProgramRun run = Detect("--list");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "COM1   /dev/ttyS0  [the system console, never probed]\n"
            "COM2   /dev/ttyS1\n"
            "COM3   /dev/ttyS2\n"
            "COM4   /dev/ttyS3\n");
}

TEST_F(DetectorTest, AnotherProgramsOpeningOfTheUartIsReportedAsBusy) {
  const DriverView holder(kLoopPort);
  ::ioctl(holder.Fd(), TIOCEXCL);
  const ProgramRun run = Detect("--verbose --port COM3");
  ::ioctl(holder.Fd(), TIOCNXCL);
  EXPECT_EQ(run.output, "COM3: busy (in use by another program)\nFailed!\n");
}

TEST_F(DetectorTest, TheConsoleKeepsItsNumberButIsRefusedNotProbed) {
  const termios2 before = ConsoleSettings();
  const ProgramRun run = Detect("--verbose");
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_GE(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines.front().rfind("COM1: busy", 0), 0u) << run.output;
  EXPECT_NE(lines.front().find("console"), std::string::npos) << run.output;
  EXPECT_EQ(lines.back(), "Found Corvane at COM2.");
  // A probe would have put the console into raw mode first.
  const termios2 after = ConsoleSettings();
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

}  // namespace

// corvane-detect, run as a program against simulated devices.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "app_support.h"

namespace app_test {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with arguments (already quoted for the shell); stderr is dropped.
Outcome RunDetect(const std::string& arguments) {
  const std::string command =
      std::string("'") + CORVANE_DETECT_PROGRAM + "' " + arguments + " 2>/dev/null";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 256> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    outcome.out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

class CommandLine : public ::testing::Test {
 protected:
  corvane_sim::SimulatedDevice& AddDevice(unsigned port) {
    corvane_sim::Options options;
    options.link_dir = portDir_.path();
    options.port = port;
    devices_.push_back(std::make_unique<corvane_sim::SimulatedDevice>(options));
    return *devices_.back();
  }

  TempDir portDir_;
  ScopedEnv portMap_{"COMM_PORT_DIR", portDir_.path().string()};  // inherited by the program
  std::vector<std::unique_ptr<corvane_sim::SimulatedDevice>> devices_;
};

TEST_F(CommandLine, AutoDetectPrintsTheResultAndSucceeds) {
  AddDevice(3);
  const Outcome o = RunDetect("");
  EXPECT_EQ(o.out, "Found Corvane at COM3.\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(CommandLine, PortTextGoesIntoThePortBox) {
  auto& device = AddDevice(3);
  EXPECT_EQ(RunDetect("--port com3").out, "Found Corvane at COM3.\n");
  EXPECT_EQ(RunDetect("--port=COM3").status, 0);
  EXPECT_EQ(RunDetect("--port 'COM 3'").out, "Found Corvane at COM3.\n");
  const Outcome missing = RunDetect("--port COM5");
  EXPECT_EQ(missing.out, "Failed!\n");
  EXPECT_EQ(missing.status, 1);
  const Outcome notANumber = RunDetect("--port XYZ");
  EXPECT_EQ(notANumber.out, "Failed!\n");
  EXPECT_EQ(notANumber.status, 1);
  EXPECT_EQ(device.Received().size(), 3u) << "one probe per scan of COM3, none for the others";
}

TEST_F(CommandLine, UnusableArguments) {
  for (const char* arguments : {"--bogus", "--port", "COM3", "--port COM3 --port COM4"}) {
    const Outcome o = RunDetect(arguments);
    EXPECT_EQ(o.status, 2) << arguments;
    EXPECT_EQ(o.out, "") << arguments;
  }
  const Outcome help = RunDetect("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: corvane-detect [--port TEXT]"), std::string::npos);
}

}  // namespace
}  // namespace app_test

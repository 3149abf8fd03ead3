// corvane-sim: a simulated Corvane device for tests, benchmarks and trying the detector without
// hardware. See README.md and --help.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "program_run.h"
#include "simulated_device.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  corvane_sim::CommandLine command_line;
  try {
    command_line = corvane_sim::ParseCommandLine(args);
  } catch (const corvane_sim::UsageError& error) {
    std::fprintf(stderr, "corvane-sim: %s\nTry 'corvane-sim --help'.\n", error.what());
    return 2;
  }
  if (command_line.help) {
    const auto text = corvane_sim::UsageText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  corvane_sim::BlockStopSignals();  // before the device's thread starts
  std::unique_ptr<corvane_sim::SimulatedDevice> device;
  try {
    device = std::make_unique<corvane_sim::SimulatedDevice>(command_line.device);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-sim: %s\n", error.what());
    return 1;
  }
  return corvane_sim::Serve(*device, command_line);
}

// corvane-sim: a simulated Corvane device for tests, benchmarks and trying the detector without
// hardware. See README.md and --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "simulated_device.h"

namespace {

using corvane_sim::SimulatedDevice;

// The stop signals are blocked in every thread and taken by one thread with sigwait, not by a
// handler: a handler may run on any thread and at any moment (under the thread sanitizer it is
// even deferred), while a waiting thread takes each signal at once, also one that came while the
// device was still being made.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

// Blocks the stop signals; called before any thread starts, so every thread inherits the mask.
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away must not kill us before the link is removed.
  signal(SIGPIPE, SIG_IGN);
}

// Waits for a stop signal and stops the device. Main ends it with a stop signal of its own once
// the device has ended for another reason.
void StopOnSignal(SimulatedDevice& device) {
  const sigset_t set = StopSignals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  device.RequestStop();
}

// Written under a temporary name and renamed, so a script that sees the file sees all of it.
bool WriteReadyFile(const std::filesystem::path& file, const std::filesystem::path& published) {
  std::filesystem::path temporary = file;
  temporary += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << published.string() << '\n';
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

}  // namespace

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

  BlockStopSignals();
  std::unique_ptr<SimulatedDevice> device;
  try {
    device = std::make_unique<SimulatedDevice>(command_line.device);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-sim: %s\n", error.what());
    return 1;
  }
  std::thread signal_taker(StopOnSignal, std::ref(*device));

  int status = 0;
  if (!command_line.ready_file.empty() &&
      !WriteReadyFile(command_line.ready_file, device->PublishedPath())) {
    std::fprintf(stderr, "corvane-sim: cannot write %s\n", command_line.ready_file.c_str());
    device->RequestStop();
    status = 1;
  } else {
    if (command_line.print_path) std::printf("%s\n", device->PortPath().c_str());
    std::printf("ready %s\n", device->PublishedPath().c_str());
    std::fflush(stdout);
  }

  device->Wait();
  if (device->Reason() == corvane_sim::EndReason::kFailed) {
    std::fprintf(stderr, "corvane-sim: the device failed\n");
    status = 1;
  }
  pthread_kill(signal_taker.native_handle(), SIGTERM);  // a no-op for an ended device
  signal_taker.join();
  device.reset();
  return status;
}

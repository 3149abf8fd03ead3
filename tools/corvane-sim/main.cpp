// corvane-sim: a simulated Corvane device for tests, benchmarks and trying the detector without
// hardware. See README.md and --help.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "simulated_device.h"

namespace {

using corvane_sim::SimulatedDevice;

std::atomic<SimulatedDevice*> g_device{nullptr};
volatile sig_atomic_t g_stop_requested = 0;

static_assert(std::atomic<SimulatedDevice*>::is_always_lock_free,
              "the signal handler reads the device pointer");

extern "C" void OnStopSignal(int) {
  g_stop_requested = 1;
  if (SimulatedDevice* device = g_device.load()) device->RequestStop();
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
    sigaction(signal_number, &action, nullptr);
  // A reader that went away must not kill us before the link is removed.
  signal(SIGPIPE, SIG_IGN);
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

  InstallSignalHandlers();
  std::unique_ptr<SimulatedDevice> device;
  try {
    device = std::make_unique<SimulatedDevice>(command_line.device);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-sim: %s\n", error.what());
    return 1;
  }
  g_device.store(device.get());
  if (g_stop_requested) device->RequestStop();  // a signal that came while the device was made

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
  g_device.store(nullptr);
  device.reset();
  return status;
}

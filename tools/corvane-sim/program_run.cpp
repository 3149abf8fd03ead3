#include "program_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace corvane_sim {

namespace {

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

// The thread that waits for a stop signal and stops the device. Ending it sends it a stop signal
// of its own, a no-op for a device that has ended for another reason.
class StopSignalTaker {
 public:
  explicit StopSignalTaker(SimulatedDevice& device) : thread_(Take, std::ref(device)) {}
  ~StopSignalTaker() {
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  StopSignalTaker(const StopSignalTaker&) = delete;
  StopSignalTaker& operator=(const StopSignalTaker&) = delete;

 private:
  static void Take(SimulatedDevice& device) {
    const sigset_t set = StopSignals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    device.RequestStop();
  }

  std::thread thread_;
};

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

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that went away must not kill us before the link is removed.
  signal(SIGPIPE, SIG_IGN);
}

int Serve(SimulatedDevice& device, const CommandLine& command_line) {
  const StopSignalTaker signal_taker(device);
  int status = 0;
  if (!command_line.ready_file.empty() &&
      !WriteReadyFile(command_line.ready_file, device.PublishedPath())) {
    std::fprintf(stderr, "corvane-sim: cannot write %s\n", command_line.ready_file.c_str());
    device.RequestStop();
    status = 1;
  } else {
    if (command_line.print_path) std::printf("%s\n", device.PortPath().c_str());
    std::printf("ready %s\n", device.PublishedPath().c_str());
    std::fflush(stdout);
  }

  device.Wait();
  if (device.Reason() == EndReason::kFailed) {
    std::fprintf(stderr, "corvane-sim: the device failed\n");
    status = 1;
  }
  return status;
}

}  // namespace corvane_sim

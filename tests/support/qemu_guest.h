// What the tests inside a QEMU guest share (tests/uart/, tests/usb/): knowing they are in their
// guest, and running a program as a user would.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace qemu_guest {

// True only inside the guest that sets the environment variable `variable` to 1 and carries
// `marker` on its kernel command line. Either alone may be a mistake on a developer's machine,
// whose ttyS0 is its console.
inline bool InGuest(const char* variable, const char* marker) {
  const char* value = std::getenv(variable);
  if (value == nullptr || std::string(value) != "1") return false;
  std::ifstream cmdline("/proc/cmdline");
  const std::string line((std::istreambuf_iterator<char>(cmdline)), {});
  return line.find(marker) != std::string::npos;
}

struct ProgramRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

// Runs a shell command line and collects its standard output.
inline ProgramRun RunCommand(const std::string& command) {
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace qemu_guest

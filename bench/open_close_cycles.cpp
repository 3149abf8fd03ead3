// TComm open + configure + close in a plain loop, nothing else: the program to put under
// strace, perf or callgrind when looking at where an opening spends its time.
//
//   bench_cycles [N] [--empty-mask]      N cycles (default 1000) on a pty in a private port map
//
// Prints the wall time per cycle; under callgrind, divide the instructions of
// comm::TComm::Open and Close (or of the whole run minus a run with N=0) by N.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bench_support.h"
#include "comm/CommPort.h"

int main(int argc, char** argv) {
  try {
    long cycles = 1000;
    bool emptyMask = false;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--empty-mask") == 0) {
        emptyMask = true;
      } else {
        cycles = std::strtol(argv[i], nullptr, 10);
      }
    }
    bench::TempDir portDir;
    bench::UsePortMap(portDir.path());
    bench::Pty pty;
    pty.Publish(portDir.path(), 1);

    comm::TComm port(nullptr);
    port.SetDeviceName("COM1");
    if (emptyMask) port.SetMonitorEvents(comm::TCommEventType{});
    port.Open();  // the first opening creates the monitor's thread; not counted
    port.Close();
    const auto start = bench::Clock::now();
    for (long i = 0; i < cycles; ++i) {
      port.Open();
      port.Close();
    }
    const double us = bench::MicrosSince(start, bench::Clock::now());
    if (cycles > 0)
      std::printf("%ld cycles, %.1f us each\n", cycles, us / static_cast<double>(cycles));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_cycles: %s\n", error.what());
    return 1;
  }
}

// TComm open + configure + close in a plain loop, nothing else: the program to put under
// strace, perf or callgrind when looking at where an opening spends its time.
//
//   bench_cycles [N] [--empty-mask]      N cycles (default 1000) on a pty in a private port map
//
// Prints the median and 99th percentile of a cycle's wall time; under callgrind, divide the
// instructions of comm::TComm::Open and Close (or of the whole run minus a run with N=0) by N.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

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
    corvane_test::PortMap portDir;
    corvane_test::Pty pty;
    pty.MakeRaw();
    portDir.Link(1, pty.portPath());

    comm::TComm port(nullptr);
    port.SetDeviceName("COM1");
    if (emptyMask) port.SetMonitorEvents(comm::TCommEventType{});
    port.Open();  // the first opening creates the monitor's thread; not counted
    port.Close();
    const std::vector<double> samples = bench::TimeEach(static_cast<std::size_t>(cycles), [&] {
      port.Open();
      port.Close();
    });
    if (!samples.empty()) {
      const bench::Summary s = bench::Summarise(samples);
      std::printf("%zu cycles, median %.1f us, p99 %.1f us\n", s.count, s.median, s.p99);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_cycles: %s\n", error.what());
    return 1;
  }
}

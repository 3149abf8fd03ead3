// TComm open + configure + close in a plain loop, nothing else: the program to put under
// strace, perf or callgrind when looking at where an opening spends its time.
//
//   bench_cycles [N] [--empty-mask]      N cycles (default 1000) on a pty in a private port map
//
// Prints the median and 99th percentile of a cycle's wall time; under callgrind, divide the
// instructions of comm::TComm::Open and Close (or of the whole run minus a run with N=0) by N.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "comm/CommPort.h"

namespace {

int Run(std::size_t cycles, bool emptyMask) {
  corvane_test::PortMap portDir;
  corvane_test::Pty pty;
  pty.MakeRaw();
  portDir.Link(1, pty.portPath());

  comm::TComm port(nullptr);
  port.SetDeviceName("COM1");
  if (emptyMask) port.SetMonitorEvents(comm::TCommEventType{});
  port.Open();  // the first opening creates the monitor's thread; not counted
  port.Close();
  const std::vector<double> samples = bench::TimeEach(cycles, [&] {
    port.Open();
    port.Close();
  });
  if (!samples.empty()) {
    const bench::Summary s = bench::Summarise(samples);
    std::printf("%zu cycles, median %.1f us, p99 %.1f us\n", s.count, s.median, s.p99);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t cycles = 1000;
  bool emptyMask = false;
  // N may be 0: a run of the start-up alone, to subtract under callgrind.
  return bench::Main(
      "bench_cycles", argc, argv,
      {bench::CountOption("N", {}, cycles, 0), bench::SwitchOption("--empty-mask", emptyMask)},
      [&] { return Run(cycles, emptyMask); });
}

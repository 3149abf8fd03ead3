// TComm open + configure + close in a plain loop, nothing else: the program to put under
// strace, perf or callgrind when looking at where an opening spends its time.
//
//   bench_cycles [N] [--empty-mask] [--pause US]
//                                        N cycles (default 1000) on a pty in a private port map
//
// Prints the median and 99th percentile of a cycle's wall time; under callgrind, divide the
// instructions of comm::TComm::Open and Close (or of the whole run minus a run with N=0) by N.
// --pause sleeps US microseconds between Open and Close, as a program that waits for an answer
// does: the monitor then starts and waits before Close, and a cycle's time is Open's plus
// Close's, without the pause.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "comm/CommPort.h"

namespace {

int Run(std::size_t cycles, bool emptyMask, double pauseUs) {
  corvane_test::PortMap portDir;
  corvane_test::Pty pty;
  pty.MakeRaw();
  portDir.Link(1, pty.portPath());

  comm::TComm port(nullptr);
  port.SetDeviceName("COM1");
  if (emptyMask) port.SetMonitorEvents(comm::TCommEventType{});
  port.Open();  // the first opening creates the monitor's thread; not counted
  port.Close();
  if (pauseUs <= 0) {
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
  const auto pause = std::chrono::duration<double, std::micro>(pauseUs);
  std::vector<double> opens, closes, both;
  for (std::size_t i = 0; i < cycles; ++i) {
    opens.push_back(bench::TimeEach(1, [&] { port.Open(); })[0]);
    std::this_thread::sleep_for(pause);
    closes.push_back(bench::TimeEach(1, [&] { port.Close(); })[0]);
    both.push_back(opens.back() + closes.back());
  }
  if (!both.empty()) {
    const bench::Summary s = bench::Summarise(both);
    std::printf(
        "%zu cycles with a %.0f us pause, median Open + Close %.1f us (Open %.1f us, Close "
        "%.1f us), p99 %.1f us\n",
        s.count, pauseUs, s.median, bench::Summarise(opens).median, bench::Summarise(closes).median,
        s.p99);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t cycles = 1000;
  bool emptyMask = false;
  double pauseUs = 0;
  // N may be 0: a run of the start-up alone, to subtract under callgrind.
  return bench::Main(
      "bench_cycles", argc, argv,
      {bench::CountOption("N", {}, cycles, 0), bench::SwitchOption("--empty-mask", emptyMask),
       bench::NumberOption("--pause", "US", pauseUs)},
      [&] { return Run(cycles, emptyMask, pauseUs); });
}

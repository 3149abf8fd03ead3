// A sleep until the ports may have changed, for corvane-detect --wait (and the rests of
// --parallel): it also ends on Ctrl+C (interrupt.h).
//
// On Linux the watch is inotify on /dev (adapters come and go there) and on the COMM_PORT_DIR
// folder (links added, removed or replaced; while the folder does not exist, the place where it
// will appear): it wakes on a change; only where inotify cannot be had (its limits reached) or
// cannot watch those folders does it look again every half second. On Windows the COM name table is
// read again at most four times a second.
#pragma once

#include <memory>

namespace cli {

class PortWatch {
 public:
  // watchPorts false: Wait only sleeps (and ends on Ctrl+C).
  explicit PortWatch(bool watchPorts);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // Sleeps until the ports may have changed, Ctrl+C, or timeoutMs (negative: no limit) has
  // passed. A timeout of 1 ms means probes are running: the thread then rests as the window's
  // scan rests between two looks (scan_pause.h), at most that long.
  void Wait(double timeoutMs);

  // Whether the ports should be looked at again (true the first time); clears the flag.
  bool ChangeDue();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli

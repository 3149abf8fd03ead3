// What corvane-detect --wait needs from the system: where a COM name leads right now, a way to
// sleep until that may have changed, and Ctrl+C.
//
// On Linux the watch is inotify on /dev (adapters come and go there) and on the COMM_PORT_DIR
// folder (links added, removed or replaced; while the folder does not exist, the place where it
// will appear): it wakes on a change, never by polling. On Windows
// the COM name table is read again at most four times a second.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace cli {

// The path or device COM<number> opens, when the name leads anywhere (as held, while a
// port_names::Hold lives).
std::optional<std::string> PortPath(unsigned number);

// What COM<number> is right now: equal values mean the same device still there, an empty value
// that the name leads nowhere. A device that went and came back differs (a new device node).
std::string PortIdentity(unsigned number);

// The same for the device at a path (PortPath's), whatever COM name leads to it.
std::string DeviceIdentity(const std::string& path);

// Whether a COM name the system does not list may open all the same, so that a name that led
// nowhere is tried again at each look: on Windows the COM name table need not list every port a
// driver serves (under Wine it lists none). On Linux the port map is what opens.
bool UnlistedPortsMayOpen();

// Text the system handed over (arguments, device names, messages) as UTF-8; on Windows it
// comes in the ANSI code page.
std::string SystemTextToUtf8(const std::string& text);

// From now on Ctrl+C (SIGINT, SIGTERM; the console's break on Windows) ends the wait: the
// program then closes its ports and ends. Call it before any thread is started.
void CatchInterrupt();
bool Interrupted();

class PortWatch {
 public:
  // watchPorts false: Wait only sleeps (and ends on Ctrl+C).
  explicit PortWatch(bool watchPorts);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // Sleeps until the ports may have changed, Ctrl+C, or timeoutMs (negative: no limit) has
  // passed. A timeout of 1 ms means probes are running: it returns after at most that.
  void Wait(double timeoutMs);

  // Whether the ports should be looked at again (true the first time); clears the flag.
  bool ChangeDue();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli

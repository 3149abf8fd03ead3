// The detector's port scan, one for both faces: the window's "Detect Connection" and
// corvane-detect. It tries COM<first> to COM<last> in turn on one port (the window's Comm1),
// each with one port attempt (port_attempt.h), until a port answers "#". What the user sees of
// it is the face's: the window shows the port in its port box and the result in its status label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/CommPort.h"
#include "port_attempt.h"

namespace detector_scan {

// The ports an automatic scan tries, and the port box lists: COM1 to COM16.
inline constexpr int kFirstAutoPort = 1;
inline constexpr int kLastAutoPort = 16;

// The ports a scan tries: COM<first> to COM<last>.
struct PortSpan {
  std::int32_t first = kFirstAutoPort;
  std::int32_t last = kLastAutoPort;
};

// The one port a port box text names: whatever its first three characters are, the rest read
// by rtl's text-to-integer ("COM7", "com12", "XYZ4", "COM$A" for COM10). Nothing for text that
// names no port number: the scan then tries no port, and fails.
std::optional<PortSpan> PortsOfText(std::string_view text);

// What a scan came to.
struct ScanResult {
  std::vector<PortAttempt> attempts;  // in the order they were made
  std::optional<std::string> found;   // the name of the port that answered "#"
};

// The status label's words for a result: "Found Corvane at COM3." or "Failed!".
std::string ResultText(const std::optional<std::string>& found);

// What the one who runs a scan sees of it; every step does nothing unless a face says otherwise.
class ScanFace {
 public:
  virtual ~ScanFace() = default;
  // Before the first port.
  virtual void Started() {}
  // Before each attempt, once the port is named after the port to try. The attempt is on the
  // port as it is named when this returns.
  virtual void Trying(comm::TComm&) {}
  // After each attempt, with the port closed again. False ends the scan there.
  virtual bool Tried(const PortAttempt&) { return true; }
  // Once the scan has ended, unless an exception ended it.
  virtual void Ended(const ScanResult&) {}
};

// The scan on port, each attempt at 9600 baud; none for ports empty. The thread rests between
// two looks at a port and handles no message: the face's Trying is the scan's one point where
// a window may handle its messages. An exception from outside an attempt (naming the port, its
// speed, the face) ends the scan and reaches the caller.
ScanResult Scan(comm::TComm& port, std::optional<PortSpan> ports, ScanFace& face);

// One attempt on the port deviceName names ("COM3", "/dev/ttyUSB0", "\\\\.\\COM12"), with the
// names held as a scan holds them.
ScanResult ScanNamed(comm::TComm& port, const std::string& deviceName, ScanFace& face);

// The same for the ports a port box text names (PortsOfText).
inline ScanResult Scan(comm::TComm& port, std::string_view portText, ScanFace& face) {
  return Scan(port, PortsOfText(portText), face);
}

}  // namespace detector_scan

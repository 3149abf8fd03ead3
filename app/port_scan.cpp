#include "port_scan.h"

#include "port_names.h"
#include "rtl/convert.h"
#include "scan_pause.h"
#include "serial/com_name.h"

namespace detector_scan {

namespace {

// What follows the first count characters of a control's text. Windows hands the text over in
// its single-byte code page, one byte a character; elsewhere it is UTF-8, where a character is a
// lead byte and the continuation bytes (10xxxxxx) after it.
std::string_view AfterCharacters(std::string_view text, int count) {
  std::size_t at = 0;
  for (int n = 0; n < count; ++n) {
    if (at >= text.size()) return {};
    ++at;
#ifndef _WIN32
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
#endif
  }
  return at < text.size() ? text.substr(at) : std::string_view{};
}

// One port attempt, entered with the port closed and left with it closed. The thread rests
// between two looks at the port and handles no message.
AttemptResult AttemptPort(comm::TComm& port) {
  AttemptSteps attempt(port);
  while (!attempt.Step()) PauseBriefly(attempt.MsLeft());
  return attempt.Result();
}

// The attempt on the port named deviceName, recorded in result; whether the scan goes on.
bool TryPort(comm::TComm& port, const std::string& deviceName, ScanFace& face, ScanResult& result) {
  port.SetDeviceName(deviceName);
  face.Trying(port);
  port.SetBaudRate(comm::cbr9600);
  const AttemptResult attempt = AttemptPort(port);
  result.attempts.push_back(Describe(attempt, port.DeviceName()));
  if (attempt.found) result.found = port.DeviceName();
  return face.Tried(result.attempts.back()) && !attempt.found;
}

}  // namespace

std::optional<PortSpan> PortsOfText(std::string_view text) {
  std::int32_t number = 0;
  if (!rtl::TryStrToInt(AfterCharacters(text, 3), number)) return std::nullopt;
  return PortSpan{number, number};
}

std::string ResultText(const std::optional<std::string>& found) {
  return found ? "Found Corvane at " + *found + "." : "Failed!";
}

ScanResult Scan(comm::TComm& port, std::optional<PortSpan> ports, ScanFace& face) {
  face.Started();
  ScanResult result;
  if (ports) {
    const port_names::Hold namesHeld;
    for (std::int32_t number = ports->first;; ++number) {
      const bool goOn = TryPort(port, serial::ComName(number), face, result);
      if (!goOn || number >= ports->last) break;  // never past the last port
    }
  }
  face.Ended(result);
  return result;
}

ScanResult ScanNamed(comm::TComm& port, const std::string& deviceName, ScanFace& face) {
  face.Started();
  ScanResult result;
  {
    const port_names::Hold namesHeld;
    TryPort(port, deviceName, face, result);
  }
  face.Ended(result);
  return result;
}

}  // namespace detector_scan

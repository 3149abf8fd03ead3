// corvane-detect's two JSON documents (--json): a scan's, and --list's. Their layout is
// corvane-detect.schema.json beside this file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "port_attempt.h"
#include "port_report.h"

namespace cli {

// The version of the documents' layout: raised when a field changes its meaning or goes away,
// not when one is added.
inline constexpr int kJsonSchemaVersion = 1;

// One port attempt as the scan's document lists it.
struct ReportedAttempt {
  PortAttempt attempt;
  port_report::Refusal refusal;  // for a refused port (BusyOrDenied)
  double ms = 0;
};

// A device that answered: its port and the path that was opened for it.
struct FoundDevice {
  std::string port;
  std::string path;
};

// What a run came to.
struct RunRecord {
  std::optional<std::string> portText;  // --port's text, as given
  std::vector<ReportedAttempt> attempts;
  std::optional<std::string> found;  // the port that answered (the first, with --all)
  std::vector<FoundDevice> devices;  // every port that answered, in the order they were settled
  std::string result;                // "Found Corvane at COM3." or "Failed!"
  bool interrupted = false;
  std::optional<std::string> error;
};

std::string ScanDocument(const RunRecord& run);
std::string ListDocument(const std::vector<port_report::ListedPort>& ports);

}  // namespace cli

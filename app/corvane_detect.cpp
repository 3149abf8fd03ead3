// corvane-detect: the detector's port scan from the command line, on the same window built
// without a display. What it takes and prints: kUsageText below.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_arguments.h"
#include "cli_output.h"
#include "f_PC2CorvaneDector.h"
#include "parallel_scan.h"
#include "port_names.h"
#include "port_report.h"
#include "port_watch.h"
#include "rtl/clock.h"
#include "rtl/exceptions.h"
#include "serial/com_name.h"
#include "text_escape.h"
#include "vcl/forms.h"
#include "version.h"

namespace {

using text_escape::JsonString;

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
constexpr int kOutputLost = 3;
constexpr int kNoPermission = 4;
constexpr int kPortsNotTried = 5;

// The version of the JSON documents' layout (app/corvane-detect.schema.json): raised when a
// field changes its meaning or goes away, not when one is added.
constexpr int kJsonSchemaVersion = 1;

constexpr std::string_view kOutOfResources =
    "not every port could be tried: the system ran out of resources (too many open files: see "
    "ulimit -n)";

using cli::Arguments;

void Complain(const std::string& text) {
  std::fprintf(stderr, "corvane-detect: %s\n", text.c_str());
}

std::string SystemString(const std::string& text) {
  return JsonString(cli::SystemTextToUtf8(text));
}

std::string JsonStrings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + SystemString(texts[i]);
  return out + "]";
}

// A name the device may leave out is null then.
std::string JsonUsbDevice(const serial::UsbDevice& usb) {
  const auto text = [](const std::string& value) {
    return value.empty() ? std::string("null") : SystemString(value);
  };
  return "{\"vid\": " + text(usb.vendorId) + ", \"pid\": " + text(usb.productId) +
         ", \"serial\": " + text(usb.serialNumber) +
         ", \"manufacturer\": " + text(usb.manufacturer) + ", \"product\": " + text(usb.product) +
         "}";
}

int List(const Arguments& arguments, cli::Output& out) {
  const std::vector<port_report::ListedPort> ports = port_report::ListComPorts();
  if (arguments.json) {
    std::string document =
        "{\"schema_version\": " + std::to_string(kJsonSchemaVersion) + ", \"ports\": [";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const port_report::ListedPort& port = ports[i];
      document += std::string(i ? "," : "") + "\n  {\"name\": " + JsonString(port.name) +
                  ", \"path\": " + SystemString(port.path) +
                  ", \"device\": " + (port.device.empty() ? "null" : SystemString(port.device)) +
                  ", \"aliases\": " + JsonStrings(port.aliases) +
                  ", \"usb\": " + (port.usb ? JsonUsbDevice(*port.usb) : "null") + "}";
    }
    out.Write(document + (ports.empty() ? "]}\n" : "\n]}\n"));
  } else {
    for (const port_report::ListedPort& port : ports)
      out.Line(text_escape::ForLine(port_report::FormatListedPort(port)));
  }
  if (ports.empty()) Complain("no COM name resolves here");
  return out.Finish() ? kFound : kOutputLost;
}

const char* RefusalName(port_report::RefusalKind kind) {
  switch (kind) {
    case port_report::RefusalKind::Busy:
      return "busy";
    case port_report::RefusalKind::AccessDenied:
      return "access_denied";
    case port_report::RefusalKind::NotSerial:
      return "not_serial";
    case port_report::RefusalKind::Unknown:
      break;
  }
  return "busy_or_denied";
}

// The outcome's name in the JSON document. Every outcome has one: a new outcome must be named
// here before the program builds. A refused port is named by what its device told.
const char* OutcomeName(PortOutcome outcome, const port_report::Refusal& refusal) {
  switch (outcome) {
    case PortOutcome::Found:
      return "found";
    case PortOutcome::NoSuchPort:
      return "no_such_port";
    case PortOutcome::BusyOrDenied:
      return RefusalName(refusal.kind);
    case PortOutcome::NotSerial:
      return "not_serial";
    case PortOutcome::NoAnswer:
      return "no_answer";
    case PortOutcome::HungUp:
      return "hung_up";
    case PortOutcome::OtherAnswer:
      return "other_answer";
    case PortOutcome::Failed:
      return "failed";
  }
  return "failed";
}

struct Reported {
  PortAttempt attempt;
  port_report::Refusal refusal;  // for a refused port (BusyOrDenied)
  double ms = 0;
};

// What the run came to, for the JSON document.
struct RunRecord {
  std::optional<std::string> portText;
  std::vector<Reported> attempts;
  bool found = false;
  std::string port;
  std::string result;
  bool interrupted = false;
  std::optional<std::string> error;
};

std::string JsonDocument(const RunRecord& run) {
  std::string doc = "{\n  \"schema_version\": " + std::to_string(kJsonSchemaVersion) + ",\n";
  if (run.portText) doc += "  \"port_text\": " + SystemString(*run.portText) + ",\n";
  doc += "  \"attempts\": [";
  for (std::size_t i = 0; i < run.attempts.size(); ++i) {
    const Reported& r = run.attempts[i];
    doc += std::string(i ? "," : "") + "\n    {\"port\": " + JsonString(r.attempt.deviceName) +
           ", \"path\": " + (r.attempt.path.empty() ? "null" : SystemString(r.attempt.path)) +
           ", \"outcome\": " + JsonString(OutcomeName(r.attempt.outcome, r.refusal)) +
           ", \"reason\": " + JsonString(port_report::AttemptReason(r.attempt, r.refusal)) +
           ", \"ms\": " + std::to_string(std::lround(r.ms));
    if (r.attempt.outcome == PortOutcome::Found || r.attempt.outcome == PortOutcome::OtherAnswer)
      doc += ", \"answer\": " + std::to_string(r.attempt.reply);
    if (!r.attempt.message.empty())
      doc += ", \"error_code\": " + std::to_string(r.attempt.errorCode) +
             ", \"message\": " + SystemString(r.attempt.message);
    doc += "}";
  }
  doc += run.attempts.empty() ? "],\n" : "\n  ],\n";
  doc += "  \"found\": " + std::string(run.found ? "true" : "false") + ",\n";
  doc += "  \"port\": " + (run.found ? JsonString(run.port) : "null") + ",\n";
  if (run.interrupted) doc += "  \"interrupted\": true,\n";
  if (run.error) doc += "  \"error\": " + JsonString(*run.error) + ",\n";
  doc += "  \"result\": " + JsonString(run.result) + "\n}\n";
  return doc;
}

// Ctrl+C during the window's scan: thrown from its port attempt report, once the port is closed.
struct Interruption {};

class Detector {
 public:
  Detector(const Arguments& arguments, cli::Output& out) : arguments_(arguments), out_(out) {}

  int Run() {
    if (arguments_.waitSeconds) cli::CatchInterrupt();
    vcl::TApplication application(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
    run_.portText = arguments_.port;
    if (arguments_.ports)
      form_->SetAutoPorts(static_cast<std::int32_t>(arguments_.ports->first),
                          static_cast<std::int32_t>(arguments_.ports->last));

    if (arguments_.port) {
      // As the user would: untick auto-detect (its handler enables the port box), then type.
      if (form_->cbAutoSelectCOMPort->Checked()) form_->cbAutoSelectCOMPort->UserClick();
      form_->cbPort->UserEdited(*arguments_.port);
    }

    // One named port is one attempt either way: --parallel changes only the automatic scan.
    if (arguments_.parallel && !arguments_.port) {
      ScanAllAtOnce();
    } else {
      ScanAsTheWindowDoes();
    }
    if (!run_.found && !run_.interrupted && !run_.error && arguments_.waitSeconds)
      WaitForNewPorts();

    if (run_.found) form_->lbPrompt->SetCaption("Found Corvane at " + run_.port + ".");
    // Nothing found is no answer when a port could not even be tried.
    const bool notTried = !run_.found && !run_.interrupted && !run_.error && portsNotTried_;
    if (notTried) {
      run_.error = std::string(kOutOfResources);
      Complain(*run_.error);
    }
    run_.result = form_->lbPrompt->Caption();
    if (arguments_.json) {
      out_.Write(JsonDocument(run_));
    } else {
      out_.Line(text_escape::ForLine(run_.result));
    }
    if (!out_.Finish()) return kOutputLost;
    if (run_.found) return kFound;
    if (notTried) return kPortsNotTried;
    return denied_ ? kNoPermission : kNotFound;
  }

 private:
  void Report(const PortAttempt& attempt, double ms) {
    const std::optional<unsigned> number = serial::ComNumber(attempt.deviceName);
    if (number) lastOutcome_[*number] = attempt.outcome;
    const port_report::Refusal refusal = attempt.outcome == PortOutcome::BusyOrDenied
                                             ? port_report::RefusalOf(attempt.deviceName)
                                             : port_report::Refusal{};
    const std::string line = port_report::DescribeAttempt(attempt, refusal);
    if (refusal.kind == port_report::RefusalKind::AccessDenied) {
      // Said whatever the options: a missing permission is what a user can fix.
      denied_ = true;
      Complain(text_escape::ForLine(line + ": " + refusal.advice));
    }
    attemptEnded_ = true;
    // Reported refused for lack of resources: nothing was left open whose closing could help.
    if (cli::LackOfResources(attempt)) portsNotTried_ = true;
    // A device that was opened is not tried again, whatever name leads to it later.
    if (attempt.outcome != PortOutcome::NoSuchPort && !cli::LackOfResources(attempt)) {
      if (std::string identity = cli::DeviceIdentity(attempt.path); !identity.empty())
        tried_.insert(std::move(identity));
    }
    if (arguments_.json) {
      run_.attempts.push_back({attempt, refusal, ms});
    } else if (arguments_.verbose) {
      out_.Line(text_escape::ForLine(line));
    }
  }

  void ScanAsTheWindowDoes() {
    double lastMs = rtl::MonotonicMs();
    bool anyPortTried = false;
    form_->OnPortAttempt = [&](const PortAttempt& attempt) {
      const double now = rtl::MonotonicMs();
      anyPortTried = true;
      Report(attempt, now - lastMs);
      lastMs = now;
      if (const std::optional<unsigned> number = serial::ComNumber(attempt.deviceName)) {
        candidates_.push_back(*number);
        known_[*number] = cli::PortIdentity(*number);
      }
      if (cli::Interrupted()) throw Interruption{};
    };
    try {
      run_.found = form_->DetectConnection();
      if (run_.found) run_.port = form_->Comm1->DeviceName();
    } catch (const Interruption&) {
      run_.interrupted = true;
      form_->lbPrompt->SetCaption("Failed!");
    } catch (const std::exception& error) {
      // What the window would show in its error box.
      run_.error = vcl::ErrorBoxText(rtl::MessageOf(error));
      Complain(text_escape::ForLine(*run_.error));
    }
    form_->OnPortAttempt = nullptr;
    if (arguments_.verbose && !arguments_.json && !run_.error && !anyPortTried) {
      // Only a port box text without a port number leaves the scan nothing to try.
      out_.Line("no port tried: \"" + text_escape::ForLine(form_->cbPort->Text()) +
                "\" names no port number");
    }
  }

  void ScanAllAtOnce() {
    form_->lbPrompt->SetCaption("Detecting...");
    const port_names::Hold namesHeld;  // as the window's scan holds them
    cli::ParallelScan scan(*form_->Comm1, 0,
                           [this](const PortAttempt& a, double ms) { Report(a, ms); });
    const cli::PortRange ports = arguments_.ports.value_or(
        cli::PortRange{static_cast<unsigned>(detector_scan::kFirstAutoPort),
                       static_cast<unsigned>(detector_scan::kLastAutoPort)});
    for (unsigned number = ports.first; number <= ports.last; ++number) {
      candidates_.push_back(number);
      known_[number] = cli::PortIdentity(number);
      scan.Add(number);
    }
    cli::PortWatch noWatch(false);
    Drive(scan, noWatch, std::numeric_limits<double>::infinity(), true, nullptr);
    if (!run_.found) form_->lbPrompt->SetCaption("Failed!");
  }

  // After the first scan: each port that appears (or leads to a new device) is tried; a port
  // that is still there as it was is not tried again, unless its name led nowhere last time, and
  // neither is a device that was tried under another name. The names are read once at each
  // change and held until the next one.
  void WaitForNewPorts() {
    if (candidates_.empty()) return;  // the port box named no port to wait for
    cli::PortWatch watch(true);
    std::optional<port_names::Hold> namesHeld;
    cli::ParallelScan scan(*form_->Comm1, arguments_.parallel ? 0 : 1,
                           [this](const PortAttempt& a, double ms) { Report(a, ms); });
    const double deadline = rtl::MonotonicMs() + *arguments_.waitSeconds * 1000;
    Drive(scan, watch, deadline, false, [&] {
      namesHeld.reset();  // the one before goes first: holds end in the reverse order
      namesHeld.emplace();
      for (const unsigned number : candidates_) {
        const std::string identity = cli::PortIdentity(number);
        if (scan.Queued(number)) {
          // An attempt that has not begun is for the device its name led to when it was queued;
          // a name that leads elsewhere now is looked at anew below.
          if (scan.Started(number) || identity == known_[number]) continue;
          scan.Drop(number);
        }
        const bool tried = tried_.contains(identity);
        std::string& known = known_[number];
        if (identity != known) {
          known = identity;
          if (!identity.empty()) {
            if (!tried) scan.Add(number);
            continue;
          }
        }
        // A name that led nowhere when opened, although it may lead somewhere now: tried again,
        // reported once it is there.
        if (lastOutcome_[number] == PortOutcome::NoSuchPort &&
            (identity.empty() ? cli::UnlistedPortsMayOpen() : !tried))
          scan.Add(number, true);
      }
    });
    if (!run_.found) form_->lbPrompt->SetCaption("Failed!");
  }

  // Steps the scan until a port is found, the deadline, Ctrl+C, or (with stopWhenIdle) the end
  // of its last attempt. onChange, when given, runs whenever the ports may have changed.
  void Drive(cli::ParallelScan& scan, cli::PortWatch& watch, double deadlineMs, bool stopWhenIdle,
             const std::function<void()>& onChange) {
    for (;;) {
      if (cli::Interrupted()) {
        run_.interrupted = true;
        break;
      }
      // An attempt that ended may have held a name whose device has changed meanwhile.
      if (onChange && (watch.ChangeDue() || std::exchange(attemptEnded_, false))) onChange();
      if (const std::optional<unsigned> found = scan.Step()) {
        run_.found = true;
        run_.port = serial::ComName(*found);
        break;
      }
      if (stopWhenIdle && scan.Idle()) break;
      const double left = deadlineMs - rtl::MonotonicMs();
      if (left <= 0) break;
      if (onChange && attemptEnded_) continue;  // the names are looked at again first
      watch.Wait(!scan.Idle() ? 1 : (std::isinf(left) ? -1 : left));
    }
    scan.CloseAll();
  }

  const Arguments& arguments_;
  cli::Output& out_;
  TfPC2CorvaneDetector* form_ = nullptr;
  RunRecord run_;
  std::vector<unsigned> candidates_;       // the ports the first scan tried
  std::map<unsigned, std::string> known_;  // what each of them was when last tried
  std::map<unsigned, PortOutcome> lastOutcome_;
  bool denied_ = false;          // a port was refused for want of permission
  bool portsNotTried_ = false;   // a port was refused for lack of resources
  std::set<std::string> tried_;  // the devices opened so far (cli::DeviceIdentity)
  bool attemptEnded_ = false;    // an attempt was reported since the names were last looked at
};

}  // namespace

int main(int argc, char** argv) {
  cli::ReserveStandardStreams();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const cli::ParsedArguments parsed = cli::ParseArguments(args);
  if (!parsed.arguments) {
    Complain(parsed.complaint);
    std::fprintf(stderr, "Try 'corvane-detect --help'.\n");
    return kUsage;
  }
  const std::optional<Arguments>& arguments = parsed.arguments;
  cli::Output out;
  if (arguments->help || arguments->version) {
    out.Write(arguments->help ? std::string(cli::kUsageText)
                              : std::string("corvane-detect ") + CORVANE_VERSION + "\n");
    return out.Finish() ? kFound : kOutputLost;
  }
  if (arguments->list) return List(*arguments, out);
  return Detector(*arguments, out).Run();
}

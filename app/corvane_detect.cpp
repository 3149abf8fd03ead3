// corvane-detect: the detector's port scan from the command line. It shows its scans on the
// detector's window built without a display, as the window shows its own (what
// CORVANE_VCL_TRACE prints), and reports each port attempt itself. What it takes and prints:
// kUsageText in cli_arguments.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_arguments.h"
#include "cli_json.h"
#include "cli_output.h"
#include "device_identity.h"
#include "f_PC2CorvaneDector.h"
#include "interrupt.h"
#include "parallel_scan.h"
#include "port_names.h"
#include "port_report.h"
#include "port_scan.h"
#include "port_watch.h"
#include "rtl/clock.h"
#include "rtl/exceptions.h"
#include "serial/com_name.h"
#include "text_escape.h"
#include "vcl/forms.h"
#include "version.h"
#include "wait_policy.h"

namespace {

constexpr int kFound = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
constexpr int kOutputLost = 3;
constexpr int kNoPermission = 4;
constexpr int kPortsNotTried = 5;

constexpr std::string_view kOutOfResources =
    "not every port could be tried: the system ran out of resources (too many open files or "
    "threads: see ulimit -n and ulimit -u)";

using cli::Arguments;

void Complain(const std::string& text) {
  std::fprintf(stderr, "corvane-detect: %s\n", text.c_str());
}

std::string NoPortsText() {
  return "no serial ports found on this machine: " +
         text_escape::ForLine(port_report::WhyNoPorts());
}

int List(const Arguments& arguments, cli::Output& out) {
  std::vector<std::string> unread;
  std::vector<port_report::ListedPort> ports = port_report::ListComPorts(&unread);
  std::erase_if(ports, [&](const port_report::ListedPort& port) {
    return !arguments.usb.empty() && !cli::MatchesAny(arguments.usb, port.usb);
  });
  if (arguments.json) {
    out.Write(cli::ListDocument(ports));
  } else {
    for (const port_report::ListedPort& port : ports)
      out.Line(text_escape::ForLine(port_report::FormatListedPort(port)));
  }
  // A list made without all it had to read is no success, however many ports it holds.
  for (const std::string& place : unread)
    Complain(text_escape::ForLine("could not read " + place + ": the list may be incomplete"));
  if (ports.empty() && unread.empty())
    Complain(arguments.usb.empty() || port_report::ListComPorts().empty()
                 ? NoPortsText()
                 : "no port here belongs to a USB device --usb names");
  if (!out.Finish()) return kOutputLost;
  return unread.empty() ? kFound : kNotFound;
}

class Detector {
 public:
  Detector(const Arguments& arguments, cli::Output& out)
      : arguments_(arguments), out_(out), progress_(!arguments.quiet) {}

  int Run() {
    // On POSIX systems also without --wait: a scan ended by a signal closes its port, which is
    // given back the settings it had.
    if (arguments_.waitSeconds || cli::kCatchInEveryScan) cli::CatchInterrupt();
    vcl::TApplication application(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
    run_.portText = arguments_.port;
    // Said before the scan, which still runs as the window's does (a port may appear during it),
    // so that the user does not wait for a bare "Failed!".
    if (!port_report::AnyComPort()) Say(NoPortsText());

    // One named port is one attempt either way: --parallel, --all and --usb change only the
    // automatic scan.
    if (!arguments_.port && (arguments_.parallel || arguments_.all || !arguments_.usb.empty())) {
      ScanListed(arguments_.parallel || arguments_.all ? 0 : 1);
    } else {
      ScanAsTheWindowDoes();
    }
    if (!run_.found && !run_.interrupted && !run_.error && !out_.Lost() && arguments_.waitSeconds)
      WaitForNewPorts();

    // Nothing found is no answer when a port could not even be tried.
    const bool notTried = !run_.found && !run_.interrupted && !run_.error && portsNotTried_;
    if (notTried) {
      run_.error = std::string(kOutOfResources);
      Say(*run_.error);
    }
    progress_.Clear();
    run_.result = detector_scan::ResultText(run_.found);
    if (arguments_.json) {
      out_.Write(cli::ScanDocument(run_));
    } else if (arguments_.quiet) {
      // The exit status is the answer.
    } else if (arguments_.path) {
      // As it is, not escaped for a line: "$(corvane-detect --path)" must name the device, and
      // Windows' \\.\COMn has backslashes of its own.
      for (const cli::FoundDevice& device : run_.devices) out_.Line(PathToGive(device));
    } else if (arguments_.all && run_.found) {
      for (const cli::FoundDevice& device : run_.devices) {
        const bool samePath = device.path.empty() || device.path == device.port;
        out_.Line(text_escape::ForLine("Found Corvane at " + device.port +
                                       (samePath ? "" : " (" + device.path + ")") + "."));
      }
    } else {
      out_.Line(text_escape::ForLine(run_.result));
    }
    if (!out_.Finish()) return kOutputLost;
    if (run_.found) return kFound;
    if (notTried) return kPortsNotTried;
    return denied_ ? kNoPermission : kNotFound;
  }

 private:
  // The window's face of the scan, with each attempt reported as it ends; Ctrl+C ends the scan
  // once the port is closed again.
  class Face : public TfPC2CorvaneDetector::ScanFace {
   public:
    explicit Face(Detector& detector)
        : TfPC2CorvaneDetector::ScanFace(*detector.form_), detector_(detector) {}

    void Started() override {
      ScanFace::Started();
      lastMs_ = rtl::MonotonicMs();
    }

    void Trying(comm::TComm& port) override {
      ScanFace::Trying(port);
      detector_.ShowTrying(port.DeviceName());
    }

    bool Tried(const PortAttempt& attempt) override {
      detector_.progress_.Clear();
      ScanFace::Tried(attempt);
      const double now = rtl::MonotonicMs();
      detector_.Report(attempt, now - lastMs_);
      lastMs_ = now;
      if (const std::optional<unsigned> number = serial::ComNumber(attempt.deviceName))
        detector_.policy_.Candidate(*number);
      return !cli::Interrupted() && !detector_.out_.Lost();
    }

   private:
    Detector& detector_;
    double lastMs_ = 0;
  };

  // stderr's messages first wipe the progress line.
  void Say(const std::string& text) {
    progress_.Clear();
    Complain(text);
  }

  // "trying COM3 (3 of 16)": the window's scan, one port after the other.
  void ShowTrying(const std::string& name) {
    const std::optional<detector_scan::PortSpan> span =
        arguments_.port ? detector_scan::PortsOfText(*arguments_.port) : AutoPorts();
    const std::optional<unsigned> number = serial::ComNumber(name);
    if (!span || !number) return;
    progress_.Show("corvane-detect: trying " + name + " (" +
                   std::to_string(static_cast<std::int64_t>(*number) - span->first + 1) + " of " +
                   std::to_string(static_cast<std::int64_t>(span->last) - span->first + 1) + ")");
  }

  void Report(const PortAttempt& attempt, double ms) {
    const port_report::Refusal refusal = attempt.outcome == PortOutcome::BusyOrDenied
                                             ? port_report::RefusalOf(attempt.deviceName)
                                             : port_report::Refusal{};
    const std::string line = port_report::DescribeAttempt(attempt, refusal);
    if (refusal.kind == port_report::RefusalKind::AccessDenied) {
      // Said whatever the options: a missing permission is what a user can fix.
      denied_ = true;
      Say(text_escape::ForLine(line + ": " + refusal.advice));
    }
    attemptEnded_ = true;
    if (attempt.outcome == PortOutcome::Found)
      run_.devices.push_back({attempt.deviceName, attempt.path});
    // Reported refused for lack of resources: nothing was left open whose closing could help.
    if (cli::LackOfResources(attempt)) portsNotTried_ = true;
    policy_.Tried(attempt);
    ++reported_;
    if (arguments_.json) {
      run_.attempts.push_back({attempt, refusal, ms});
    } else if (arguments_.verbose) {
      progress_.Clear();
      out_.Line(text_escape::ForLine(line));
    }
  }

  // The ports of the automatic scan: COM1 to COM16, or --ports.
  detector_scan::PortSpan AutoPorts() const {
    if (!arguments_.ports) return {};
    return {static_cast<std::int32_t>(arguments_.ports->first),
            static_cast<std::int32_t>(arguments_.ports->last)};
  }

  void ScanAsTheWindowDoes() {
    Face face(*this);
    detector_scan::ScanResult result;
    try {
      const std::optional<std::string> named =
          arguments_.port ? cli::DeviceNameOfPortText(*arguments_.port) : std::nullopt;
      result = named             ? detector_scan::ScanNamed(*form_->Comm1, *named, face)
               : arguments_.port ? detector_scan::Scan(*form_->Comm1, *arguments_.port, face)
                                 : detector_scan::Scan(*form_->Comm1, AutoPorts(), face);
    } catch (const std::exception& error) {
      // What the window would show in its error box.
      run_.error = vcl::ErrorBoxText(rtl::MessageOf(error));
      Say(text_escape::ForLine(*run_.error));
      return;
    }
    run_.found = result.found;
    run_.interrupted = !run_.found && cli::Interrupted();
    if (arguments_.verbose && !arguments_.json && result.attempts.empty()) {
      // Only a port text without a port number leaves the scan nothing to try.
      out_.Line("no port tried: \"" + text_escape::ForLine(arguments_.port.value_or("")) +
                "\" names no port number");
    }
  }

  // The ports of the automatic scan, under the names held now: with --usb the ports of the
  // matching USB devices (within --ports when it is given), else AutoPorts.
  std::vector<unsigned> ListedPorts() const {
    const detector_scan::PortSpan span = AutoPorts();
    std::vector<unsigned> numbers;
    if (arguments_.usb.empty()) {
      for (auto number = static_cast<unsigned>(span.first);
           number <= static_cast<unsigned>(span.last); ++number)
        numbers.push_back(number);
      return numbers;
    }
    for (const port_report::ListedPort& port : port_report::ListComPorts()) {
      const std::optional<unsigned> number = serial::ComNumber(port.name);
      if (!number || !cli::MatchesAny(arguments_.usb, port.usb)) continue;
      if (arguments_.ports &&
          (*number < arguments_.ports->first || *number > arguments_.ports->last))
        continue;
      numbers.push_back(*number);
    }
    return numbers;
  }

  // The automatic scan on ParallelScan, maxAtOnce ports at a time (0: all at once). Shown on the
  // window as its own scan is: "Detecting...", then the result.
  void ScanListed(std::size_t maxAtOnce) {
    TfPC2CorvaneDetector::ScanFace face(*form_);
    face.Started();
    {
      const port_names::Hold namesHeld;  // as the window's scan holds them
      const std::vector<unsigned> ports = ListedPorts();
      const detector_scan::PortSpan span = AutoPorts();
      // With --usb the ports tried are those of its devices, not a span of COM numbers.
      const std::string which = arguments_.usb.empty() ? "COM" + std::to_string(span.first) +
                                                             " to COM" + std::to_string(span.last)
                                                       : "the ports of --usb's devices";
      const std::string all = std::to_string(ports.size());
      const auto progress = [&] {
        progress_.Show("corvane-detect: trying " + which +
                       (maxAtOnce == 1 ? " one by one (" : " at once (") +
                       std::to_string(reported_) + " of " + all + " done)");
      };
      cli::ParallelScan scan(*form_->Comm1, maxAtOnce, [&](const PortAttempt& a, double ms) {
        Report(a, ms);
        progress();
      });
      if (arguments_.all) scan.KeepGoing();
      progress();
      for (const unsigned number : ports) {
        policy_.Candidate(number);
        scan.Add(number);
      }
      cli::PortWatch noWatch(false);
      Drive(scan, noWatch, std::numeric_limits<double>::infinity(), true, nullptr);
    }
    face.Ended({{}, run_.found});
  }

  // After the first scan: each port that appears (or leads to a new device) is tried, as
  // WaitPolicy chooses. The names are read once at each change and held until the next one.
  void WaitForNewPorts() {
    if (policy_.NothingToWaitFor()) return;  // the port text named no port to wait for
    {
      cli::PortWatch watch(true);
      std::optional<port_names::Hold> namesHeld;
      const std::size_t before = reported_;
      const auto progress = [&] {
        progress_.Show("corvane-detect: waiting for a new port (" +
                       std::to_string(reported_ - before) + " tried; Ctrl+C ends)");
      };
      cli::ParallelScan scan(*form_->Comm1, arguments_.parallel || arguments_.all ? 0 : 1,
                             [&](const PortAttempt& a, double ms) {
                               Report(a, ms);
                               progress();
                             });
      if (arguments_.all) scan.KeepGoing();
      progress();
      const double deadline = rtl::MonotonicMs() + *arguments_.waitSeconds * 1000;
      Drive(scan, watch, deadline, false, [&] {
        namesHeld.reset();  // the one before goes first: holds end in the reverse order
        namesHeld.emplace();
        policy_.Look(scan);
      });
    }
    TfPC2CorvaneDetector::ScanFace(*form_).Ended({{}, run_.found});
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
      if (out_.Lost()) break;  // nobody reads what the scan finds
      // An attempt that ended may have held a name whose device has changed meanwhile.
      // So may a port that was busy have been let go of meanwhile.
      const bool retryDue = onChange && rtl::MonotonicMs() >= policy_.NextRetryMs();
      if (onChange && (watch.ChangeDue() || std::exchange(attemptEnded_, false) || retryDue))
        onChange();
      if (const std::optional<unsigned> found = scan.Step()) {
        if (!run_.found) run_.found = serial::ComName(*found);
        if (!arguments_.all) break;
        continue;  // --all: the other ports' attempts go on
      }
      // --all ends once something answered and every attempt under way has ended.
      if ((stopWhenIdle || run_.found) && scan.Idle()) break;
      const double left = deadlineMs - rtl::MonotonicMs();
      if (left <= 0) break;
      if (onChange && attemptEnded_) continue;  // the names are looked at again first
      const double untilRetry = onChange ? policy_.NextRetryMs() - rtl::MonotonicMs() : left;
      const double rest = std::max(0.0, std::min(left, untilRetry));
      watch.Wait(!scan.Idle() ? 1 : (std::isinf(rest) ? -1 : rest));
    }
    scan.CloseAll();
  }

  // What --path prints for a device: the path opened on Linux, \\.\COMn on Windows.
  static std::string PathToGive(const cli::FoundDevice& device) {
#ifdef _WIN32
    if (serial::ComNumber(device.port)) return "\\\\.\\" + device.port;
    return device.port;
#else
    return device.path.empty() ? device.port : device.path;
#endif
  }

  const Arguments& arguments_;
  cli::Output& out_;
  TfPC2CorvaneDetector* form_ = nullptr;
  cli::RunRecord run_;
  cli::WaitPolicy policy_;
  cli::ProgressLine progress_;  // on stderr, when it is a terminal
  std::size_t reported_ = 0;    // attempts reported so far
  bool denied_ = false;         // a port was refused for want of permission
  bool portsNotTried_ = false;  // a port was refused for lack of resources
  bool attemptEnded_ = false;   // an attempt was reported since the names were last looked at
};

}  // namespace

int main(int argc, char** argv) {
  cli::ReserveStandardStreams();
  cli::IgnoreBrokenPipe();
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

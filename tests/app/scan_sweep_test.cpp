// The scan with each service call failed in turn, over the recording fake: the window's scan of
// a port whose device answers "#", answers another byte or stays silent, and --parallel over two
// ports with and without an answer. Every run ends and closes what it opened, and each port's
// outcome names what happened: never an answer the device did not send, and a failure with the
// exact message and code of the call that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "f_PC2CorvaneDector.h"
#include "failure_sweep.h"
#include "fake_fixture.h"
#include "parallel_scan.h"
#include "rtl/clock.h"
#include "serial/fake.h"
#include "vcl/forms.h"
#include "vcl/headless.h"

namespace {

using corvane_test::SweepRun;
namespace fake = winapi::fake;
using fake::Service;

constexpr winapi::DWORD kError = winapi::ERROR_GEN_FAILURE;

// The scan's waits pass quickly but in their order: each look at the clock moves it 5 ms on.
double QuickClock() {
  static std::atomic<std::uint64_t> looks{0};
  return 5.0 * static_cast<double>(++looks);
}

// What a simulated device does with a probe.
enum class Device { Answers, AnswersOther, Silent };

std::string Reply(Device device, std::string_view written) {
  if (written != "?" && written != "M") return "";
  switch (device) {
    case Device::Answers:
      return "#";
    case Device::AnswersOther:
      return "!";
    case Device::Silent:
      return "";
  }
  return "";
}

// Why an attempt's outcome does not name what happened on a port whose device does `device`,
// when `failed` (if anything) was the failed call; nothing when it does.
std::optional<std::string> Wrong(const PortAttempt& attempt, Device device,
                                 const std::optional<fake::Call>& failed) {
  const std::optional<corvane_test::OpenError> openError =
      corvane_test::ExpectedOpenError(attempt.deviceName, failed, kError);
  const auto failedWas = [&](std::initializer_list<Service> services) {
    return failed && std::find(services.begin(), services.end(), failed->service) != services.end();
  };
  // A refused transfer (or its event that could not be made) ends the attempt with its code.
  const auto refusedTransfer = [&](const char* text, std::initializer_list<Service> services) {
    return failedWas(services) && attempt.errorCode == static_cast<std::int32_t>(kError) &&
           attempt.message == attempt.deviceName + ":" + text + " (Error: 31) ";
  };
  switch (attempt.outcome) {
    case PortOutcome::Found:
      if (device == Device::Answers && !failedWas({Service::WriteFile, Service::ReadFile}))
        return std::nullopt;
      break;
    case PortOutcome::OtherAnswer:
      if (device == Device::AnswersOther && attempt.reply == '!' &&
          !failedWas({Service::WriteFile, Service::ReadFile}))
        return std::nullopt;
      break;
    case PortOutcome::NoAnswer:
      // A silent device reads nothing, so only a refused write would be lost here.
      if (device == Device::Silent && !failedWas({Service::WriteFile})) return std::nullopt;
      break;
    case PortOutcome::NotSerial:
      if (failed && failed->service == Service::GetFileType) return std::nullopt;
      break;
    case PortOutcome::Failed:
      if (openError && attempt.message == openError->message &&
          attempt.errorCode == openError->code)
        return std::nullopt;
      if (refusedTransfer("Error writing the probe", {Service::WriteFile, Service::CreateEventA}) ||
          refusedTransfer("Error reading the answer", {Service::ReadFile, Service::CreateEventA}))
        return std::nullopt;
      break;
    default:
      break;
  }
  char reply[8];
  std::snprintf(reply, sizeof reply, "0x%02x", attempt.reply);
  return "outcome " + std::to_string(static_cast<int>(attempt.outcome)) + ", reply " + reply +
         ", code " + std::to_string(attempt.errorCode) + ", \"" + attempt.message + "\"";
}

// Whether `call` was made for the port named `name`: its opening, or a call on a device that
// opening gave out.
bool OnPort(const fake::Call& call, const std::string& name) {
  if (call.service == Service::CreateFileA) return call.text.ends_with(name);
  for (const fake::Call& opening : fake::Calls()) {
    if (opening.service == Service::CreateFileA && opening.text.ends_with(name) &&
        opening.result == call.handle && call.handle != winapi::INVALID_HANDLE_VALUE)
      return true;
  }
  return false;
}

class ScanFailureSweep : public corvane_test::FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    rtl::SetMonotonicClockForTests(QuickClock);
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    form_ = fPC2CorvaneDetector;
  }
  void TearDown() override {
    app_.reset();
    rtl::SetMonotonicClockForTests(nullptr);
    FakeTest::TearDown();
  }

  // The window's scan of COM3, its device doing `device`.
  void SweepTheWindowsScan(const std::string& name, Device device) {
    vcl::headless::PostClick(*form_->cbAutoSelectCOMPort);
    vcl::headless::PostTextInput(*form_->cbPort, "COM3");
    vcl::Application->ProcessMessages();
    corvane_test::SweepOptions options;
    options.uncounted = {Service::ClearCommError};  // the answer waits look as often as time lets
    const auto table = corvane_test::Sweep(name, options, [&](SweepRun& run) {
      fake::AnswerWrites([device](winapi::HANDLE, std::string_view, std::string_view written) {
        return Reply(device, written);
      });
      std::vector<PortAttempt> attempts;
      form_->OnPortAttempt = [&](const PortAttempt& attempt) { attempts.push_back(attempt); };
      bool found = false;
      try {
        found = form_->DetectConnection();
      } catch (const std::exception& error) {
        run.wrong.push_back(std::string("the scan raised: ") + error.what());
      }
      form_->OnPortAttempt = nullptr;
      if (attempts.size() != 1) {
        run.wrong.push_back(std::to_string(attempts.size()) + " attempts reported");
        return;
      }
      if (const auto wrong = Wrong(attempts[0], device, fake::NthCallFailed()))
        run.wrong.push_back(*wrong);
      if (found != (attempts[0].outcome == PortOutcome::Found))
        run.wrong.push_back("the result differs from the attempt");
    });
    EXPECT_EQ(table.hangs + table.leaks + table.wrongOutcomes, 0u);
  }

  // --parallel over COM2 (silent) and COM3 (doing `device`).
  void SweepTheParallelScan(const std::string& name, Device device) {
    corvane_test::SweepOptions options;
    options.uncounted = {Service::ClearCommError};
    const auto table = corvane_test::Sweep(name, options, [&](SweepRun& run) {
      fake::SeparateLines();
      fake::AnswerWrites(
          [device](winapi::HANDLE, std::string_view fileName, std::string_view written) {
            return fileName.ends_with("COM3") ? Reply(device, written) : "";
          });
      std::vector<PortAttempt> attempts;
      std::optional<unsigned> found;
      {
        cli::ParallelScan scan(*form_->Comm1, 0, [&](const PortAttempt& attempt, double) {
          attempts.push_back(attempt);
        });
        scan.Add(2);
        scan.Add(3);
        while (!found && !scan.Idle()) {
          found = scan.Step();
          rtl::CheckSynchronize();
        }
        scan.CloseAll();
      }
      const std::optional<fake::Call> failed = fake::NthCallFailed();
      std::size_t explained = 0;  // attempts whose outcome only the failed call explains
      for (const PortAttempt& attempt : attempts) {
        const Device doing = attempt.deviceName == "COM3" ? device : Device::Silent;
        // A failed call on this port's device (or its opening) must show in its outcome; one
        // that belongs to no device (an event) may explain one port's outcome.
        if (failed && OnPort(*failed, attempt.deviceName)) {
          if (const auto wrong = Wrong(attempt, doing, failed))
            run.wrong.push_back(attempt.deviceName + ": " + *wrong);
          continue;
        }
        if (!Wrong(attempt, doing, std::nullopt)) continue;
        ++explained;
        const bool onNoDevice = failed && !OnPort(*failed, "COM2") && !OnPort(*failed, "COM3");
        if (const auto wrong = Wrong(attempt, doing, onNoDevice ? failed : std::nullopt))
          run.wrong.push_back(attempt.deviceName + ": " + *wrong);
      }
      if (explained > 1) run.wrong.push_back("one failed call changed two ports' outcomes");
      const bool comThreeFound = !attempts.empty() && attempts.back().deviceName == "COM3" &&
                                 attempts.back().outcome == PortOutcome::Found;
      if (found.has_value() != comThreeFound) run.wrong.push_back("the result differs");
      if (attempts.size() != 2) run.wrong.push_back(std::to_string(attempts.size()) + " reports");
    });
    EXPECT_EQ(table.hangs + table.leaks + table.wrongOutcomes, 0u);
  }

  std::unique_ptr<vcl::TApplication> app_;
  TfPC2CorvaneDetector* form_ = nullptr;
};

// A port the system refuses for lack of resources is tried again once another attempt has
// ended, and reported refused only when nothing else runs whose end could help.
TEST_F(ScanFailureSweep, ParallelTriesAPortRefusedForLackOfResourcesAgain) {
  const struct {
    const char* name;
    int refusals;  // of the openings, the first ones
    std::vector<std::pair<std::string, PortOutcome>> reports;
    bool ranOut;
  } rows[] = {
      {"refused once, while the other port runs",
       1,
       {{"COM2", PortOutcome::NoAnswer}, {"COM3", PortOutcome::NoAnswer}},
       false},
      {"refused always", -1, {{"COM2", PortOutcome::Failed}, {"COM3", PortOutcome::Failed}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    fake::FailCall(Service::CreateFileA, winapi::ERROR_TOO_MANY_OPEN_FILES, row.refusals);
    std::vector<std::pair<std::string, PortOutcome>> reports;
    cli::ParallelScan scan(*form_->Comm1, 0, [&](const PortAttempt& attempt, double) {
      reports.emplace_back(attempt.deviceName, attempt.outcome);
    });
    scan.Add(2);
    scan.Add(3);
    while (!scan.Idle()) {
      EXPECT_FALSE(scan.Step());
      rtl::CheckSynchronize();
    }
    EXPECT_EQ(reports, row.reports);
    EXPECT_EQ(scan.ResourcesRanOut(), row.ranOut);
  }
}

TEST_F(ScanFailureSweep, TheWindowsScanOfAPortThatAnswers) {
  SweepTheWindowsScan("window scan, found", Device::Answers);
}

TEST_F(ScanFailureSweep, TheWindowsScanOfAPortThatAnswersAnotherByte) {
  SweepTheWindowsScan("window scan, wrong answer", Device::AnswersOther);
}

TEST_F(ScanFailureSweep, TheWindowsScanOfASilentPort) {
  SweepTheWindowsScan("window scan, silent", Device::Silent);
}

TEST_F(ScanFailureSweep, ParallelWithAPortThatAnswers) {
  SweepTheParallelScan("--parallel, found", Device::Answers);
}

TEST_F(ScanFailureSweep, ParallelWithSilentPorts) {
  SweepTheParallelScan("--parallel, silent", Device::Silent);
}

}  // namespace

// The component with each service call failed in turn: every run ends, closes what it opened,
// raises the exact message and code where a configuring call failed, and never reports bytes
// the device did not send. First the sweep itself, over a thread that makes its call after the
// scenario has returned, as a monitor whose handler closed its port does.
#include "failure_sweep.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm_support.h"
#include "rtl/thread.h"

namespace commtest {
namespace {

using namespace comm;
using corvane_test::RecordHandlers;
using corvane_test::SweepRun;
using namespace std::chrono_literals;
using fake::Service;

// Opens the port; an exception must be the one the failed call calls for (checked once the run
// is over, when the failed call is known).
struct Opening {
  std::optional<std::string> message;
  std::int32_t code = 0;
  bool otherException = false;
};

Opening Open(TComm& port) {
  Opening opening;
  try {
    port.Open();
  } catch (const ECommError& error) {
    opening.message = error.Message();
    opening.code = error.ErrorCode;
  } catch (...) {
    opening.otherException = true;
  }
  return opening;
}

void CheckOpening(const Opening& opening, SweepRun& run, winapi::DWORD error) {
  const std::optional<corvane_test::OpenError> expected =
      corvane_test::ExpectedOpenError("COM3", fake::NthCallFailed(), error);
  if (opening.otherException) run.wrong.push_back("Open raised something other than ECommError");
  const std::string expectedText = expected ? expected->message : "nothing";
  if (opening.message.value_or("nothing") != expectedText)
    run.wrong.push_back("Open raised \"" + opening.message.value_or("nothing") + "\", not \"" +
                        expectedText + "\"");
  if (expected && opening.code != expected->code)
    run.wrong.push_back("Open raised code " + std::to_string(opening.code));
}

// A transfer either did its bytes or says why it did not (the fake leaves none pending).
void CheckTransfers(TComm& port, SweepRun& run, const std::string& arrived) {
  const std::int32_t written = port.Write("?", 1);
  if (written != 1 && port.WriteError() == 0)
    run.wrong.push_back("a write did nothing and gave no reason");
  char buffer[4] = {};
  const std::int32_t read = port.Read(buffer, 4);
  if (read < 0 || read > 4 ||
      std::string(buffer, static_cast<std::size_t>(read)) !=
          arrived.substr(0, static_cast<std::size_t>(read)))
    run.wrong.push_back("read bytes the device did not send: " + std::string(buffer, 4));
  if (read == 0 && port.ReadError() == 0 && port.InputCount() > 0)
    run.wrong.push_back("a read of waiting bytes did nothing and gave no reason");
}

// Every handler call must be for an event that came: here only received characters.
void CheckHeard(const std::vector<std::string>& heard, SweepRun& run) {
  for (const std::string& what : heard)
    if (what.rfind("RxChar ", 0) != 0) run.wrong.push_back("a handler heard " + what);
}

constexpr winapi::DWORD kError = winapi::ERROR_GEN_FAILURE;

// Frees itself, as a monitor whose handler closed its port does, and makes its one call on the
// event only once the main thread serves a synchronised call: that is, after the scenario that
// started it has returned, while the sweep waits for it.
class LateCall : public rtl::TThread {
 public:
  LateCall(winapi::HANDLE event, bool closes) : event_(event), closes_(closes) {}
  ~LateCall() override {
    if (!Suspended() && !Finished()) WaitFor();
  }

 protected:
  void Execute() override {
    Synchronize([] {});
    if (closes_) {
      winapi::CloseHandle(event_);
    } else {
      winapi::SetEvent(event_);
    }
  }

 private:
  winapi::HANDLE event_;
  bool closes_;
};

struct LateCallCase {
  const char* name;
  bool closes;          // the late call closes the event; else it signals it and leaves it open
  std::uint64_t leaks;  // runs that end with the event open
};

// The late call is counted and failed in turn like any other (two calls: the event's creation
// and it), and an event that thread leaves open is a leak, however late the thread ends.
class FailureSweep : public FakeTest {};

TEST_F(FailureSweep, CountsTheCallsOfAThreadThatEndsAfterTheScenario) {
  const LateCallCase cases[] = {
      {"closes late", true, 0},
      {"leaves open", false, 2},  // the late call failed, then no call failed
  };
  for (const LateCallCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray failures;
    corvane_test::SweepTable table;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      table = corvane_test::Sweep(c.name, {}, [&c](SweepRun&) {
        const winapi::HANDLE event =
            winapi::CreateEventA(nullptr, winapi::TRUE, winapi::FALSE, nullptr);
        if (event == nullptr) return;
        auto late = std::make_unique<LateCall>(event, c.closes);
        late->Resume();
        rtl::TThread::FreeWhenFinished(std::move(late));
      });
    }
    EXPECT_EQ(table.calls, 2u);
    EXPECT_EQ(table.leaks, c.leaks);
    EXPECT_EQ(table.hangs + table.wrongOutcomes, 0u);
    ASSERT_EQ(static_cast<std::uint64_t>(failures.size()), c.leaks);
    for (int i = 0; i < failures.size(); ++i) {
      const std::string message = failures.GetTestPartResult(i).message();
      EXPECT_NE(message.find("left open: ev1"), std::string::npos) << message;
    }
  }
}

class CommFailureSweep : public FakeTest {};

TEST_F(CommFailureSweep, OpenEventsTransfersAndClose) {
  const auto table =
      corvane_test::Sweep("TComm open/events/write/read/close", {}, [](SweepRun& run) {
        std::vector<std::string> heard;
        {
          TComm port(nullptr);
          port.SetDeviceName("COM3");
          RecordHandlers(port, heard);
          fake::AnswerWrites([](winapi::HANDLE, std::string_view, std::string_view written) {
            return written == "?" ? "#" : "";
          });
          const Opening opening = Open(port);
          if (port.IsOpen()) {
            fake::Receive("x");
            fake::CompleteCommEvent(winapi::EV_RXCHAR);
            corvane_test::WaitUntil([&] { return !heard.empty(); }, 200ms, rtl::CheckSynchronize);
            CheckTransfers(port, run, "x#");
          }
          port.Close();
          CheckOpening(opening, run, kError);
        }
        CheckHeard(heard, run);
      });
  EXPECT_EQ(table.hangs + table.leaks + table.wrongOutcomes, 0u);
}

// Close with a write and a read the device leaves pending: a refused abort or a failed look for
// a transfer's end holds it no longer than its bounded looks, and the device is closed.
TEST_F(CommFailureSweep, CloseWithTransfersPending) {
  const auto table =
      corvane_test::Sweep("TComm close with transfers pending", {}, [](SweepRun& run) {
        char buffer[4] = {};  // outlives the port, as the pending read's buffer must
        TComm port(nullptr);
        port.SetDeviceName("COM3");
        const Opening opening = Open(port);
        fake::SetWriteMode(fake::Transfer::Pending);
        fake::SetReadMode(fake::Transfer::Pending);
        if (port.IsOpen()) {
          port.Write("?", 1);
          port.Read(buffer, 4);
        }
        port.Close();
        CheckOpening(opening, run, kError);
        if (port.IsOpen()) run.wrong.push_back("Close left the port open");
      });
  EXPECT_EQ(table.hangs + table.leaks + table.wrongOutcomes, 0u);
}

TEST_F(CommFailureSweep, CloseFromAHandler) {
  const auto table = corvane_test::Sweep("TComm close from a handler", {}, [](SweepRun& run) {
    std::vector<std::string> heard;
    TComm port(nullptr);
    port.SetDeviceName("COM3");
    RecordHandlers(port, heard, [&] { port.Close(); });
    const Opening opening = Open(port);
    if (port.IsOpen()) {
      fake::Receive("#");
      fake::CompleteCommEvent(winapi::EV_RXCHAR);
      corvane_test::WaitUntil([&] { return !heard.empty(); }, 200ms, rtl::CheckSynchronize);
    }
    port.Close();
    CheckOpening(opening, run, kError);
    CheckHeard(heard, run);
    if (heard.size() > 1) run.wrong.push_back("a handler ran after the port was closed");
  });
  EXPECT_EQ(table.hangs + table.leaks + table.wrongOutcomes, 0u);
}

}  // namespace
}  // namespace commtest

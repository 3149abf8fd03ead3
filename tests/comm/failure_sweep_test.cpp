// The component with each service call failed in turn: every run ends, closes what it opened,
// raises the exact message and code where a configuring call failed, and never reports bytes
// the device did not send.
#include "failure_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm_support.h"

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

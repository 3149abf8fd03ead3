// The scan over the recording fake of the serial services, where a test must place an arrival
// at an exact point of the port attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "f_PC2CorvaneDector.h"
#include "fake_fixture.h"
#include "rtl/clock.h"
#include "serial/fake.h"
#include "vcl/forms.h"
#include "vcl/headless.h"

namespace {

using namespace std::chrono_literals;
namespace fake = winapi::fake;

// The answer byte arrives after the first answer wait has run out and before the scan's next look
// at the receive queue: that look still counts it, and the port is found.
class ScanOnTheFake : public corvane_test::FakeTest {
 protected:
  // The window, set as a user sets it to try COM3 alone.
  TfPC2CorvaneDetector& WindowOnCom3() {
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(fPC2CorvaneDetector);
    TfPC2CorvaneDetector& form = *fPC2CorvaneDetector;
    vcl::headless::PostClick(*form.cbAutoSelectCOMPort);
    vcl::headless::PostTextInput(*form.cbPort, "COM3");
    vcl::Application->ProcessMessages();
    return form;
  }
  void TearDown() override {
    app_.reset();  // frees the window, and Comm1 with it, before the fake is checked
    FakeTest::TearDown();
  }

 private:
  std::unique_ptr<vcl::TApplication> app_;
};

TEST_F(ScanOnTheFake, AnAnswerArrivingRightAfterTheAnswerWaitStillCounts) {
  TfPC2CorvaneDetector& form = WindowOnCom3();

  // The first status query comes right after the probe, once the wait's deadline is set: that
  // deadline lies less than 500 ms after it. A query late in the wait is held until well past
  // it and answers "nothing yet"; the byte is there for the query after that one.
  using Clock = std::chrono::steady_clock;
  Clock::time_point first{};
  int queries = 0;
  bool held = false;
  bool deliverNext = false;
  int queriesAfterTheHold = 0;
  fake::BeforeStatusQuery([&] {
    const Clock::time_point now = Clock::now();
    if (queries++ == 0) first = now;
    if (queries % 4096 == 0) fake::ClearCalls();  // a busy wait makes millions of calls
    if (held) ++queriesAfterTheHold;
    if (deliverNext) {
      fake::Receive("#");
      deliverNext = false;
    } else if (!held && now >= first + 400ms) {
      std::this_thread::sleep_until(first + 560ms);
      held = true;
      deliverNext = true;
    }
  });

  EXPECT_TRUE(form.DetectConnection());
  fake::BeforeStatusQuery(nullptr);
  EXPECT_EQ(form.lbPrompt->Caption(), "Found Corvane at COM3.");
  ASSERT_TRUE(held);
  // The query after the hold was the scan's look after the wait, not one of the wait's own: the
  // answer was read at once, with no further query.
  EXPECT_EQ(queriesAfterTheHold, 1);
}

// A clock that moves 1 ms on at each look: the scan's waits last a fixed number of looks, so
// their lengths can be read off it exactly, however fast or slow the machine is.
std::atomic<std::uint64_t> looks{0};
double LookClock() { return static_cast<double>(++looks); }
double LookClockMs() { return static_cast<double>(looks.load()); }

// The closing pause after an answer lasts its 100 ms, neither much less nor much more: from the
// status query that takes the answer to the report of the attempt, on the looking clock.
TEST_F(ScanOnTheFake, TheClosingPauseLastsItsHundredMilliseconds) {
  TfPC2CorvaneDetector& form = WindowOnCom3();

  rtl::SetMonotonicClockForTests(LookClock);
  fake::AnswerWrites([](winapi::HANDLE, std::string_view, std::string_view written) {
    return written == "?" ? std::string("#") : std::string();
  });
  double lastQueryMs = 0;
  double reportedMs = 0;
  fake::BeforeStatusQuery([&] { lastQueryMs = LookClockMs(); });
  form.OnPortAttempt = [&](const PortAttempt&) { reportedMs = LookClockMs(); };
  EXPECT_TRUE(form.DetectConnection());
  rtl::SetMonotonicClockForTests(nullptr);
  fake::BeforeStatusQuery(nullptr);
  form.OnPortAttempt = nullptr;
  const double pauseMs = reportedMs - lastQueryMs;
  EXPECT_GE(pauseMs, 100);
  EXPECT_LE(pauseMs, 150);
}

}  // namespace

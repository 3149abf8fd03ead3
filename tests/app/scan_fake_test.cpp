// The scan over the recording fake of the serial services, where a test must place an arrival
// at an exact point of the port attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "f_PC2CorvaneDector.h"
#include "fake_fixture.h"
#include "serial/fake.h"
#include "vcl/forms.h"
#include "vcl/headless.h"

namespace {

using namespace std::chrono_literals;
namespace fake = winapi::fake;

// The answer byte arrives after the first answer wait has run out and before the scan's next look
// at the receive queue: that look still counts it, and the port is found.
class ScanOnTheFake : public corvane_test::FakeTest {};

TEST_F(ScanOnTheFake, AnAnswerArrivingRightAfterTheAnswerWaitStillCounts) {
  vcl::TApplication application(vcl::BackendKind::Headless);
  vcl::Application->Initialize();
  vcl::Application->CreateForm(fPC2CorvaneDetector);
  TfPC2CorvaneDetector& form = *fPC2CorvaneDetector;
  vcl::headless::PostClick(*form.cbAutoSelectCOMPort);
  vcl::headless::PostTextInput(*form.cbPort, "COM3");
  vcl::Application->ProcessMessages();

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

}  // namespace

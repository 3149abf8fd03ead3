// The application object on the headless backend: message loop, message pump, error box and the
// main thread's synchronised calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtl/synchronize.h"
#include "vcl/forms.h"
#include "vcl/headless.h"

namespace {

using vcl::headless::ErrorBox;

// A form that counts its destruction.
class CountedForm : public vcl::TForm {
 public:
  // The count is static and not reset between tests, so a test that expects exactly two live forms
  // relies on earlier tests having freed theirs.
  explicit CountedForm(rtl::TComponent* owner) : vcl::TForm(owner) { ++alive; }
  ~CountedForm() override { --alive; }
  static inline int alive = 0;
};

// Each test gets its own application with one form already created. Nothing runs until the test
// calls Run or ProcessMessages, so messages can be posted in a fixed order beforehand.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<vcl::TApplication>(vcl::BackendKind::Headless);
    vcl::Application->Initialize();
    // CreateForm stores the new form in the pointer it is given. As the first form created it
    // becomes the main form, whose closing ends Run.
    vcl::Application->CreateForm(main_);
  }
  // Frees the application before the next SetUp, because constructing a second one while the first
  // lives throws. After a test that has already reset it, this does nothing.
  void TearDown() override { app_.reset(); }

  std::unique_ptr<vcl::TApplication> app_;
  // Not owned here: the application frees the form, so the pointer dangles once app_ is reset.
  CountedForm* main_ = nullptr;
};

TEST_F(Headless, StartUpState) {
  EXPECT_EQ(vcl::Application, app_.get());
  EXPECT_EQ(app_->Kind(), vcl::BackendKind::Headless);
  EXPECT_TRUE(app_->ShowHint());
  // The test program's own file name, lower case after its first letter.
  EXPECT_EQ(app_->Title(), "vcl_tests");
  EXPECT_EQ(app_->MainForm(), main_);
  EXPECT_FALSE(app_->Terminated());
  // The constructor throws while another application exists, and app_ remains the current one.
  EXPECT_THROW(vcl::TApplication second(vcl::BackendKind::Headless), std::logic_error);
}

TEST_F(Headless, FirstFormIsTheMainOneAndTheApplicationFreesAll) {
  CountedForm* second = nullptr;
  vcl::Application->CreateForm(second);
  EXPECT_EQ(app_->MainForm(), main_);
  EXPECT_EQ(second->Owner(), app_.get());
  EXPECT_EQ(CountedForm::alive, 2);
  // Both form pointers dangle from here on, so only the static count and the global pointer are
  // checked afterwards.
  app_.reset();
  EXPECT_EQ(CountedForm::alive, 0);
  EXPECT_EQ(vcl::Application, nullptr);
}

TEST_F(Headless, RunShowsTheMainFormAndHandlesMessagesInOrderUntilItIsClosed) {
  std::vector<int> handled;
  vcl::headless::PostCall([&] { handled.push_back(1); });
  vcl::headless::PostCall([&] { handled.push_back(2); });
  vcl::headless::PostClose(*main_);
  vcl::headless::PostCall([&] { handled.push_back(3); });  // after the close: not handled by Run
  app_->Run();
  EXPECT_TRUE(main_->Visible());
  EXPECT_TRUE(app_->Terminated());
  EXPECT_EQ(handled, (std::vector<int>{1, 2}));
}

// The call queued between the two closes is the probe: had the second form's close ended the loop,
// it would never have run.
TEST_F(Headless, ClosingAnotherFormDoesNotEndTheLoop) {
  CountedForm* second = nullptr;
  vcl::Application->CreateForm(second);
  bool after = false;
  vcl::headless::PostClose(*second);
  vcl::headless::PostCall([&] { after = true; });
  vcl::headless::PostClose(*main_);
  app_->Run();
  EXPECT_TRUE(after);
}

TEST_F(Headless, AnEscapedExceptionGoesToTheErrorBoxAndTheLoopGoesOn) {
  bool after = false;
  // The three throws cover the three ways the box text is made: a message without a final full
  // stop gains one, "Stopped." is left as it is, and a thrown int, having no message, becomes
  // "Unknown exception."
  vcl::headless::PostCall([] { throw std::runtime_error("Range check error"); });
  vcl::headless::PostCall([] { throw std::runtime_error("Stopped."); });
  vcl::headless::PostCall([] { throw 42; });
  vcl::headless::PostCall([&] { after = true; });
  vcl::headless::PostClose(*main_);
  app_->Run();
  EXPECT_TRUE(after);
  // The whole list is compared, so an extra box or a different order fails too. The first string
  // of each entry is the application's title.
  EXPECT_EQ(vcl::headless::ErrorBoxes(),
            (std::vector<ErrorBox>{{"vcl_tests", "Range check error."},
                                   {"vcl_tests", "Stopped."},
                                   {"vcl_tests", "Unknown exception."}}));
}

TEST_F(Headless, TerminateInAHandlerEndsTheLoopOnceTheHandlerHasReturned) {
  bool handlerFinished = false;
  bool later = false;
  vcl::headless::PostCall([&] {
    app_->Terminate();
    handlerFinished = true;  // the handler itself runs to its end
  });
  // Already waiting when Terminate is called, yet never handled: the loop takes no further
  // message, even one queued earlier.
  vcl::headless::PostCall([&] { later = true; });
  app_->Run();
  EXPECT_TRUE(handlerFinished);
  EXPECT_FALSE(later);
}

TEST_F(Headless, ProcessMessagesHandlesEveryWaitingMessageAndReturns) {
  std::vector<int> handled;
  vcl::headless::PostCall([&] {
    handled.push_back(1);
    // When the first handler runs, the queue holds only the call that adds 2, so this one goes
    // behind it and the result is 1, 2, 3. It also shows that ProcessMessages works until the
    // queue is empty, not just through what was waiting at the start.
    vcl::headless::PostCall([&] { handled.push_back(3); });  // arrives while handling
  });
  vcl::headless::PostCall([&] { handled.push_back(2); });
  app_->ProcessMessages();
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 3}));
  app_->ProcessMessages();  // nothing waiting: returns at once
  EXPECT_EQ(handled.size(), 3u);
}

TEST_F(Headless, ProcessMessagesCatchesEachHandlersException) {
  bool after = false;
  vcl::headless::PostCall([] { throw std::runtime_error("boom"); });
  vcl::headless::PostCall([&] { after = true; });
  EXPECT_NO_THROW(app_->ProcessMessages());
  EXPECT_TRUE(after);
  EXPECT_EQ(vcl::headless::ErrorBoxes(), (std::vector<ErrorBox>{{"vcl_tests", "boom."}}));
}

// No message is posted, so the worker's synchronised call is the only thing that can end Run.
// Without the worker's delay the call could arrive before the loop waits, and the wake-up would go
// untested.
TEST_F(Headless, ASynchronisedCallWakesTheIdleLoop) {
  const auto mainThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the loop fall idle
    rtl::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      main_->Close();
    });
  });
  app_->Run();  // returns only if the call was served
  worker.join();
  EXPECT_EQ(ranOn, mainThread);
}

TEST_F(Headless, ProcessMessagesServesSynchronisedCalls) {
  std::atomic<bool> queued{false};
  // A plain bool is enough: the synchronised call sets it on the main thread, the same thread that
  // polls it below.
  bool ran = false;
  std::thread worker([&] {
    queued = true;
    rtl::Synchronize([&] { ran = true; });
  });
  // ProcessMessages returns at once when nothing waits, so it is called repeatedly until the
  // worker's call has been served. The deadline bounds the polling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    app_->ProcessMessages();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_TRUE(queued);
  EXPECT_TRUE(ran);
}

TEST_F(Headless, ShowCentresTheFormOnTheNotionalDesktop) {
  main_->SetClientSize(351, 117);
  // A starting place away from the centre, so the check cannot pass unless Show moves the form.
  main_->SetLeftTop(428, 300);
  main_->SetPosition(vcl::TPosition::poDesktopCenter);
  main_->Show();
  // Integer division rounds down: 673 / 2 gives 336 for the left edge and 651 / 2 gives 325 for
  // the top. Only the client size enters the sum, with nothing added for a frame.
  EXPECT_EQ(main_->Left(), (1024 - 351) / 2);
  EXPECT_EQ(main_->Top(), (768 - 117) / 2);
}

// Uses no fixture, so no application exists here. Both posting and reading the boxes must then
// throw.
TEST(HeadlessInput, NeedsAHeadlessApplication) {
  EXPECT_THROW(vcl::headless::PostCall([] {}), std::logic_error);
  EXPECT_THROW(vcl::headless::ErrorBoxes(), std::logic_error);
}

}  // namespace

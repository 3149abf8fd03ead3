// The headless backend: a message queue without a display.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "rtl/synchronize.h"
#include "vcl/backend.h"
#include "vcl/headless.h"

namespace vcl {
namespace {

// Shared with the wake-up hook, which may still be held by a thread after the backend is gone.
struct MessageQueue {
  // Guards messages and wakeups; changed is notified after either has been altered.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> messages;
  unsigned long wakeups = 0;  // bumped by every wake-up, so a wait never misses one
};

// A window that shows nothing. Its controls get a null peer, so they work from their own stored
// state.
class HeadlessForm : public FormPeer {
 public:
  std::unique_ptr<ControlPeer> CreateControl(TControl&) override { return nullptr; }
  void Update(Property) override {}
  void Show() override {}
};

// Runs the application from the shared queue: Post adds messages from outside, Run and
// ProcessMessages take them out one at a time, and Wake makes a sleeping Run look again at the
// synchronised calls and the terminated flag.
class HeadlessBackend : public Backend {
 public:
  HeadlessBackend() : queue_(std::make_shared<MessageQueue>()) {}

  void Initialize(TApplication&) override {
    // The hook holds the queue only weakly: a call after the backend has gone finds nothing to
    // lock and does nothing.
    std::weak_ptr<MessageQueue> weak = queue_;
    rtl::SetMainThreadWakeup([weak] {
      if (auto queue = weak.lock()) Wake(*queue);
    });
  }

  std::unique_ptr<FormPeer> CreateForm(TForm& form) override {
    // A notional desktop of 1024 x 768, the window without a frame.
    const TPoint origin = DesktopCentredOrigin(1024, 768, form.ClientWidth(), form.ClientHeight());
    if (form.Position() == TPosition::poDesktopCenter) form.SetLeftTop(origin.x, origin.y);
    return std::make_unique<HeadlessForm>();
  }

  void Run(TApplication& application) override {
    while (!application.Terminated()) {
      unsigned long seen;  // taken first, so a wake-up during the checks below is not lost
      {
        std::lock_guard lock(queue_->mutex);
        seen = queue_->wakeups;
      }
      // One message per round, so that Terminated is checked again before the next is taken;
      // messages left in the queue then stay unhandled.
      if (HandleOne(application)) continue;
      if (rtl::CheckSynchronize()) continue;
      if (application.Terminated()) break;
      std::unique_lock lock(queue_->mutex);
      // If seen is 4 and a thread wakes the queue during the checks above, wakeups is 5 and the
      // wait returns at once.
      queue_->changed.wait(lock,
                           [&] { return !queue_->messages.empty() || queue_->wakeups != seen; });
    }
  }

  void ProcessMessages(TApplication& application) override {
    for (;;) {
      const bool served = rtl::CheckSynchronize();
      // Returns only after a round that found neither a call nor a message, so messages posted by
      // a handler are handled as well.
      if (!HandleOne(application) && !served) return;
    }
  }

  void Terminate() override { Wake(*queue_); }

  void ShowErrorBox(const std::string& title, const std::string& text) override {
    errorBoxes_.push_back({title, text});
  }

  void Post(std::function<void()> message) {
    {
      // No wake-up is counted here, since the wait in Run also tests whether messages is empty.
      std::lock_guard lock(queue_->mutex);
      queue_->messages.push_back(std::move(message));
    }
    queue_->changed.notify_all();
  }

  const std::vector<headless::ErrorBox>& ErrorBoxes() const { return errorBoxes_; }

 private:
  static void Wake(MessageQueue& queue) {
    {
      // Counting under the mutex keeps the change from falling between the waiter's test and its
      // sleep.
      std::lock_guard lock(queue.mutex);
      ++queue.wakeups;
    }
    queue.changed.notify_all();
  }

  bool HandleOne(TApplication& application) {
    std::function<void()> message;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->messages.empty()) return false;
      message = std::move(queue_->messages.front());
      queue_->messages.pop_front();
    }
    // The lock is released by now, so the handler may itself post messages or call
    // ProcessMessages.
    application.Dispatch(message);
    return true;
  }

  std::shared_ptr<MessageQueue> queue_;
  std::vector<headless::ErrorBox> errorBoxes_;
};

HeadlessBackend& TheHeadlessBackend() {
  // The kind is checked first because the static_cast below is valid only for a HeadlessBackend.
  if (Application == nullptr || Application->Kind() != BackendKind::Headless) {
    throw std::logic_error("No application with the headless backend");
  }
  return static_cast<HeadlessBackend&>(Application->GetBackend());
}

}  // namespace

std::unique_ptr<Backend> CreateHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

namespace headless {

void PostClick(TControl& control) {
  // The closure keeps a reference, so the control must still exist when the message is handled.
  TheHeadlessBackend().Post([&control] { control.UserClick(); });
}

void PostTextInput(TComboBox& box, std::string text) {
  TheHeadlessBackend().Post([&box, text = std::move(text)] {
    // Enabled is asked when the message is handled, not when it is posted, so earlier messages can
    // still change the answer.
    if (box.Enabled()) box.UserEdited(text);
  });
}

void PostClose(TForm& form) {
  TheHeadlessBackend().Post([&form] { form.Close(); });
}

void PostCall(std::function<void()> call) { TheHeadlessBackend().Post(std::move(call)); }

std::vector<ErrorBox> ErrorBoxes() { return TheHeadlessBackend().ErrorBoxes(); }

}  // namespace headless
}  // namespace vcl

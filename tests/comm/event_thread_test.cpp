// TCommEventThread on its own, over the recording fake: the exact calls of construction, of a
// batch and of each way out of the loop, and the hard cases (a stop that comes early or at the
// same moment as a batch, waits that fail, a handler that raises).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommEventThread.h"
#include "monitor_helpers.h"

namespace {

using namespace monitor_test;
using namespace winapi;
using comm::TCommEventThread;
using comm::TCommEventType;

// Each test runs one or more monitors against a fake device and judges them by the fake's call
// log. The test thread doubles as the main thread: a batch is delivered only while that thread
// serves synchronised calls, so passing or leaving out rtl::CheckSynchronize decides when the hook
// may run. Literal names such as dev1, ev1 and ev2 count on a fresh fake and on nothing else being
// opened first.
class MonitorEventThread : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    device = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_EQ(fake::HandleName(device), "dev1");
    // Drops the opening of the device, so that the log of a first monitor starts with the
    // constructor's SetCommMask at index 0 and its close event at index 1.
    fake::ClearCalls();
  }
  void TearDown() override {
    // A monitor local to the test body has already been destroyed by now, even after a failed
    // ASSERT, so the device is never closed under a running thread.
    CloseHandle(device);
    FakeTest::TearDown();
  }

  // A monitor of every event whose hook records the batches it is given.
  std::unique_ptr<TCommEventThread> StartMonitor(TCommEventType events = comm::AllCommEvents) {
    auto thread = std::make_unique<TCommEventThread>(device, events);
    // The thread is already running here, but deliveries wait for this thread to serve them, so
    // the hook is in place before the first one.
    thread->OnCommEvent = [this](rtl::TObject* sender, std::uint32_t mask) {
      senders.push_back(sender);
      masks.push_back(mask);
      // One delivery on another thread turns this false for good. It also stays true when nothing
      // is delivered, so it means something only together with a check of masks.
      onMainThread = onMainThread && rtl::IsMainThread();
    };
    return thread;
  }

  // Stop has to come first, as a monitor at rest waits without a timeout and WaitFor would hang.
  // The object stays alive afterwards, so its state and its calls can still be examined.
  static void StopAndWait(TCommEventThread& thread) {
    thread.Stop();
    thread.WaitFor();
  }

  HANDLE device = nullptr;
  // Filled by the hook and read by the test without a lock, which works because both run on the
  // same thread.
  std::vector<rtl::TObject*> senders;
  std::vector<std::uint32_t> masks;
  bool onMainThread = true;
};

TEST_F(MonitorEventThread, ConstructionSetsTheDeviceMaskInTableOrder) {
  using namespace comm;
  struct Case {
    TCommEventType events;
    std::string mask;
  };
  const Case cases[] = {
      {AllCommEvents, "0x1FF"},
      {TCommEventType{}, "0x0"},
      {TCommEventType{evRxChar, evTxEmpty}, "0x5"},
      {TCommEventType{evBreak, evError, evRing}, "0x1C0"},
      {TCommEventType{evCTS, evDSR, evRlsd, evRxFlag}, "0x3A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    fake::ClearCalls();
    auto thread = StartMonitor(c.events);
    EXPECT_EQ(thread->Priority(), rtl::TThreadPriority::Highest);
    EXPECT_FALSE(thread->Suspended());
    StopAndWait(*thread);
    std::vector<std::string> own;
    for (const Call& call : fake::Calls()) {
      if (call.thread == std::this_thread::get_id()) own.push_back(call.ToString());
    }
    // The mask, then the close event (manual reset, not signalled) and the wait event (manual
    // reset, signalled), then the stop.
    ASSERT_GE(own.size(), 4u);
    EXPECT_EQ(own[0], "SetCommMask(dev1, " + c.mask + ")");
    EXPECT_EQ(own[1], "CreateEventA(1, 0) -> " + fake::HandleName(fake::Calls()[1].result));
    EXPECT_EQ(own[2], "CreateEventA(1, 1) -> " + fake::HandleName(fake::Calls()[2].result));
    EXPECT_EQ(own[3], "SetEvent(" + fake::HandleName(fake::Calls()[1].result) + ")");
  }
}

TEST_F(MonitorEventThread, BatchIsDeliveredOnTheMainThreadAndTheExactCallsAreMade) {
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitForMultipleObjects) == 1; },
                        5s, rtl::CheckSynchronize));

  fake::CompleteCommEvent(EV_RXCHAR | EV_TXEMPTY, device);
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitForMultipleObjects) == 2; },
                        5s, rtl::CheckSynchronize));
  ASSERT_EQ(masks, (std::vector<std::uint32_t>{EV_RXCHAR | EV_TXEMPTY}));
  EXPECT_EQ(senders, (std::vector<rtl::TObject*>{thread.get()}));
  EXPECT_TRUE(onMainThread);

  StopAndWait(*thread);
  EXPECT_FALSE(fake::CommEventPending(device));
  thread.reset();
  EXPECT_EQ(Joined(MonitorLines(fake::Calls())),
            Joined({
                "WaitCommEvent(dev1)",
                "WaitForMultipleObjects([ev1 ev2], any, INFINITE)",
                "GetOverlappedResult(dev1, 0)",
                "WaitCommEvent(dev1)",
                "WaitForMultipleObjects([ev1 ev2], any, INFINITE)",
                // Stop while waiting: the pending wait is ended and seen to end first.
                "SetCommMask(dev1, 0x0)",
                "WaitForMultipleObjects([ev2], any, 1000)",
                "GetOverlappedResult(dev1, 0)",
                "PurgeComm(dev1, 0xA)",
            }));
  EXPECT_FALSE(fake::IsOpenHandle(fake::Calls()[1].result)) << "the close event outlived it";
  EXPECT_FALSE(fake::IsOpenHandle(fake::Calls()[2].result)) << "the wait event outlived it";
}

// A slow owner holds the monitor back: the next WaitCommEvent comes only after the hook has
// returned, so batches cannot pile up or overtake each other.
TEST_F(MonitorEventThread, BatchWaitsForTheMainThreadAndNoNewWaitIsIssuedMeanwhile) {
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }));
  fake::CompleteCommEvent(EV_RING, device);
  // Not serving: the monitor stays blocked in its synchronised call.
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::GetOverlappedResult) == 1; }));
  // Time for a wrong delivery or an early second wait to show itself. Sleeping, unlike WaitFor,
  // serves nothing.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(masks.empty());
  EXPECT_EQ(MonitorCount(fake::Service::WaitCommEvent), 1);

  // Serving starts here: the blocked delivery runs, and the second wait follows it.
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitCommEvent) == 2; }, 5s,
                        rtl::CheckSynchronize));
  EXPECT_EQ(masks, (std::vector<std::uint32_t>{EV_RING}));
  StopAndWait(*thread);
}

// With both handles signalled, a wait for any of them reports the lowest index. The close event
// stands first in the array, so the stop wins; the other order would deliver the batch.
TEST_F(MonitorEventThread, StopAtTheMomentABatchCompletesDeliversNothing) {
  // An event kept by the device makes the first wait complete at once; the monitor is held at
  // that wait until the stop has been made, so its first look finds both handles signalled.
  fake::CompleteCommEvent(EV_RXCHAR, device);
  // Set before the monitor exists, since its thread starts running at construction and could
  // otherwise get past the wait before the stop.
  fake::HoldCalls(fake::Service::WaitCommEvent);
  auto thread = StartMonitor();
  thread->Stop();
  fake::ReleaseCalls();
  thread->WaitFor();  // would serve a delivery
  const std::vector<Call> calls = fake::Calls();
  const int stop =
      IndexOf(calls, [](const Call& c) { return c.service == fake::Service::SetEvent; });
  const int look = IndexOf(calls, [](const Call& c) {
    return c.service == fake::Service::WaitForMultipleObjects &&
           c.thread != std::this_thread::get_id();
  });
  ASSERT_GE(stop, 0);
  // Proves that the intended case was really met: the monitor looked at its handles only after the
  // stop had been signalled.
  ASSERT_GT(look, stop);
  EXPECT_TRUE(masks.empty()) << "a batch completing at the moment of the stop was delivered";
  // The result of the completed wait is not even fetched, so the batch is dropped rather than read
  // and then withheld.
  EXPECT_EQ(Count(calls, fake::Service::GetOverlappedResult, true), 0);
}

TEST_F(MonitorEventThread, StopAtAnyMomentAfterConstructionEndsTheLoop) {
  // Early stops: before the body has made its first call, while it issues its first wait (so
  // before its first look, which it then does not make). A stop that is lost leaves WaitFor
  // hanging.
  for (const fake::Service heldAt : {fake::Service::WaitCommEvent}) {
    SCOPED_TRACE(heldAt);
    fake::ClearCalls();
    fake::HoldCalls(heldAt);
    auto thread = StartMonitor();
    thread->Stop();
    fake::ReleaseCalls();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
    EXPECT_FALSE(fake::CommEventPending(device));
    const std::vector<Call> calls = fake::Calls();
    const int stop =
        IndexOf(calls, [](const Call& c) { return c.service == fake::Service::SetEvent; });
    const int held = IndexOf(calls, [&](const Call& c) {
      return c.service == heldAt && c.thread != std::this_thread::get_id();
    });
    EXPECT_GE(stop, 0);
    EXPECT_GT(held, stop);
  }
  // And at whatever moment the stop happens to come.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto thread = StartMonitor();
    thread->Stop();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
    EXPECT_FALSE(fake::CommEventPending(device));
  }
  EXPECT_TRUE(masks.empty());
}

// A close event that cannot be signalled: Stop wakes the body through its wait event, also when
// the stop comes before the body's first wait, which resets that event.
TEST_F(MonitorEventThread, AStopWhoseCloseEventCannotBeSignalledStillEndsTheLoop) {
  for (const bool beforeTheFirstWait : {true, false}) {
    SCOPED_TRACE(beforeTheFirstWait ? "before the first wait" : "while it waits");
    fake::ClearCalls();
    if (beforeTheFirstWait) fake::HoldCalls(fake::Service::WaitCommEvent);
    auto thread = StartMonitor();
    if (!beforeTheFirstWait) {
      ASSERT_TRUE(
          WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
    }
    fake::FailCall(fake::Service::SetEvent, ERROR_INVALID_HANDLE, 1);
    thread->Stop();
    fake::ReleaseCalls();
    EXPECT_TRUE(corvane_test::ReturnsWithin(5s, [&] { thread->WaitFor(); })) << "a lost stop";
    EXPECT_FALSE(fake::CommEventPending(device));
    EXPECT_EQ(Count(fake::Calls(), fake::Service::SetEvent, false), 2);
    EXPECT_EQ(MonitorCount(fake::Service::SetCommMask), 1) << "the wait was not ended";
    EXPECT_EQ(MonitorCount(fake::Service::PurgeComm), 1);
  }
  EXPECT_TRUE(masks.empty());
}

TEST_F(MonitorEventThread, ARestingMonitorWhoseCloseEventCannotBeSignalledEndsWithinTheLimit) {
  // Resting, the monitor waits for its close event alone: a Stop that cannot signal it is seen
  // at the rest's next look, so Close never waits without a limit.
  fake::FailCall(fake::Service::WaitCommEvent, ERROR_OPERATION_ABORTED);
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitForMultipleObjects) == 1; },
                        5s, rtl::CheckSynchronize));
  fake::FailCall(fake::Service::SetEvent, ERROR_INVALID_HANDLE, 2);
  thread->Stop();
  EXPECT_TRUE(corvane_test::ReturnsWithin(5s, [&] { thread->WaitFor(); })) << "a lost stop";
  EXPECT_EQ(Count(fake::Calls(), fake::Service::SetEvent, false), 2);
  EXPECT_EQ(MonitorCount(fake::Service::PurgeComm), 1);
  EXPECT_TRUE(masks.empty());
}

TEST_F(MonitorEventThread, WaitThatFailsAtOnceDoesNotSpinAndStillStops) {
  // Under Wine every wait on a pseudo-terminal fails at once with 995.
  fake::FailCall(fake::Service::WaitCommEvent, ERROR_OPERATION_ABORTED);
  const auto cpuBefore = ProcessCpuTime();
  auto thread = StartMonitor();
  // Slept, not polled: a failing wait delivers nothing to serve, and under Wine in an emulated
  // guest the test's own looks every millisecond would cost much of the bound.
  std::this_thread::sleep_for(200ms);
  const auto cpu = ProcessCpuTime() - cpuBefore;
  EXPECT_EQ(MonitorCount(fake::Service::WaitCommEvent), 1);
  EXPECT_LT(cpu, 100ms);

  const auto stopAt = std::chrono::steady_clock::now();
  StopAndWait(*thread);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 100ms);
  EXPECT_TRUE(masks.empty());
  EXPECT_EQ(Joined(MonitorLines(fake::Calls())), Joined({
                                                     "WaitCommEvent(dev1)",
                                                     "WaitForMultipleObjects([ev1], any, 1000)",
                                                     "PurgeComm(dev1, 0xA)",
                                                 }));
}

// One wait that was pending and then ended with an error is followed by a new one, unlike a first
// wait that fails at once.
TEST_F(MonitorEventThread, AWaitThatEndsWithAnErrorDeliversNothingAndMonitoringGoesOn) {
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
  // Someone else changing the mask ends the pending wait with an error.
  SetCommMask(device, EV_RXCHAR);
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitCommEvent) == 2; }, 5s,
                        rtl::CheckSynchronize));
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
  EXPECT_TRUE(masks.empty());
  // A later event still reaches the owner, and the one after it too.
  for (int batch = 1; batch <= 2; ++batch) {
    // The second event may come before the monitor has issued its next wait. The device keeps such
    // an event, so it completes that wait as soon as it is issued.
    fake::CompleteCommEvent(EV_RXCHAR, device);
    ASSERT_TRUE(WaitUntil([&] { return masks.size() == static_cast<std::size_t>(batch); }, 5s,
                          rtl::CheckSynchronize));
  }
  EXPECT_EQ(masks, (std::vector<std::uint32_t>{EV_RXCHAR, EV_RXCHAR}));
  StopAndWait(*thread);
}

TEST_F(MonitorEventThread, AWaitThatFailsAgainAfterAFailedOneRestsUntilStop) {
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "the second wait fails at once" : "the second wait ends with an error");
    fake::ClearCalls();
    auto thread = StartMonitor();
    ASSERT_TRUE(
        WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
    if (atOnce) fake::FailCall(fake::Service::WaitCommEvent, ERROR_GEN_FAILURE, 1);
    SetCommMask(device, EV_RXCHAR);  // the first failure
    ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitCommEvent) == 2; }, 5s,
                          rtl::CheckSynchronize));
    if (!atOnce) {
      ASSERT_TRUE(
          WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
      SetCommMask(device, EV_RXCHAR);
    }
    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(150ms);  // slept, not polled, as in the test above
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 75ms) << "the monitor went round";
    EXPECT_EQ(MonitorCount(fake::Service::WaitCommEvent), 2);
    const auto stopAt = std::chrono::steady_clock::now();
    StopAndWait(*thread);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 100ms);
    EXPECT_TRUE(masks.empty());
    EXPECT_FALSE(fake::CommEventPending(device));
  }
}

// A failed two-handle wait is no reason to end while the port is in use: the end would empty
// the receive queue under the owner. The monitor rests until Stop, and ends then as always.
TEST_F(MonitorEventThread, AFailedTwoHandleWaitRestsUntilStopWithTheReceiveQueueKept) {
  fake::FailCall(fake::Service::WaitForMultipleObjects, ERROR_INVALID_HANDLE, 1);
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitForMultipleObjects) >= 2; },
                        5s, rtl::CheckSynchronize));
  EXPECT_FALSE(thread->Finished());
  EXPECT_EQ(MonitorCount(fake::Service::PurgeComm), 0);
  StopAndWait(*thread);
  const std::vector<std::string> lines = MonitorLines(fake::Calls());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Joined({lines[0], lines[1]}),
            Joined({"WaitCommEvent(dev1)", "WaitForMultipleObjects([ev1 ev2], any, INFINITE)"}));
  EXPECT_EQ(Joined(std::vector<std::string>(lines.end() - 4, lines.end())),
            Joined({
                "SetCommMask(dev1, 0x0)",
                "WaitForMultipleObjects([ev2], any, 1000)",
                "GetOverlappedResult(dev1, 0)",
                "PurgeComm(dev1, 0xA)",
            }));
  EXPECT_FALSE(fake::CommEventPending(device));
}

TEST_F(MonitorEventThread, HandlerExceptionEndsTheMonitorAndIsKept) {
  auto thread = std::make_unique<TCommEventThread>(device, comm::AllCommEvents);
  thread->OnCommEvent = [](rtl::TObject*, std::uint32_t) {
    throw rtl::Exception("handler failed");
  };
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
  fake::CompleteCommEvent(EV_RXCHAR, device);
  ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }, 5s, rtl::CheckSynchronize));
  ASSERT_TRUE(thread->FatalException());
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "handler failed");
  }
  EXPECT_FALSE(fake::CommEventPending(device));
  // Left right after the batch's collection, without the purge, as the port stays open; its
  // events go with it all the same.
  const std::vector<std::string> lines = MonitorLines(fake::Calls());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "GetOverlappedResult(dev1, 0)");
  EXPECT_EQ(MonitorCount(fake::Service::PurgeComm), 0);
  StopAndWait(*thread);
  thread.reset();
  EXPECT_EQ(fake::OpenHandles(), std::vector<std::string>{"dev1"});
}

TEST_F(MonitorEventThread, WithoutACloseEventTheMonitorEndsAtOnce) {
  fake::FailCall(fake::Service::CreateEventA, ERROR_NOT_ENOUGH_MEMORY, 1);
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }, 5s, rtl::CheckSynchronize));
  EXPECT_EQ(MonitorCount(fake::Service::WaitCommEvent), 0);
  StopAndWait(*thread);
  thread.reset();
  // The wait event that was made is closed with the thread.
  const std::vector<Call> calls = fake::Calls();
  const int created = IndexOf(calls, [](const Call& c) {
    return c.service == fake::Service::CreateEventA && c.result != nullptr;
  });
  ASSERT_GE(created, 0);
  EXPECT_FALSE(fake::IsOpenHandle(calls[static_cast<std::size_t>(created)].result));
}

// The destructor alone has to stop the thread and see it end, with no Stop or WaitFor from the
// owner. The log holds both the close event and the wait event, so the loop checks that neither is
// left open.
TEST_F(MonitorEventThread, DestroyingARunningMonitorStopsItFirst) {
  auto thread = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
  thread.reset();
  EXPECT_FALSE(fake::CommEventPending(device));
  for (const Call& c : fake::Calls()) {
    if (c.service == fake::Service::CreateEventA) {
      EXPECT_FALSE(fake::IsOpenHandle(c.result)) << c.ToString();
    }
  }
}

}  // namespace

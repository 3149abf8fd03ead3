// Line events through the component, over the recording fake: one refresh and then the
// handlers in table order, stops while waiting and while delivering, a handler that raises, and
// handlers that close, reopen or free the component.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommEventThread.h"
#include "comm/CommPort.h"
#include "monitor_helpers.h"

namespace {

using namespace monitor_test;
using namespace winapi;
using comm::TComm;

// The component with the fields these tests look at.
class ProbeComm : public TComm {
 public:
  using TComm::DeviceHandle;
  using TComm::EventThread;
  using TComm::LineErrors;
  using TComm::LineStatus;
  using TComm::TComm;
};

class MonitorCommEvents : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    port = std::make_unique<ProbeComm>(nullptr);
    port->SetDeviceName("COM1");
  }
  void TearDown() override {
    port.reset();
    // Every event the component or its monitors created is closed again, also by a monitor
    // that had to free itself.
    EXPECT_TRUE(WaitUntil([] { return OpenEvents().empty(); }, 5s, rtl::CheckSynchronize))
        << Joined(OpenEvents());
    FakeTest::TearDown();
  }

  static std::vector<std::string> OpenEvents() {
    std::vector<std::string> open;
    for (const Call& c : fake::Calls()) {
      if (c.service == fake::Service::CreateEventA && c.result != nullptr &&
          fake::IsOpenHandle(c.result)) {
        open.push_back(fake::HandleName(c.result));
      }
    }
    return open;
  }

  // Records every handler call (see RecordHandlers) and how many refreshes had been made when it
  // ran.
  void RecordAllHandlers() {
    corvane_test::RecordHandlers(*port, handled, [this] {
      refreshesSeen.push_back(Count(fake::Calls(), fake::Service::ClearCommError, false));
    });
  }

  void OpenAndAwaitMonitor() {
    port->Open();
    ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(port->DeviceHandle); }, 5s,
                          rtl::CheckSynchronize));
  }

  // Ends the pending wait with `mask` and serves the batch; the monitor has re-armed after.
  void DeliverBatch(DWORD mask) {
    const int waits = MonitorCount(fake::Service::WaitCommEvent);
    fake::CompleteCommEvent(mask, port->DeviceHandle);
    ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitCommEvent) == waits + 1; },
                          5s, rtl::CheckSynchronize));
  }

  std::unique_ptr<ProbeComm> port;
  std::vector<std::string> handled;
  std::vector<int> refreshesSeen;
};

TEST_F(MonitorCommEvents, BatchRefreshesOnceThenCallsHandlersInTableOrder) {
  struct Case {
    const char* name;
    DWORD mask;
    std::vector<std::string> handlers;
  };
  const Case cases[] = {
      {"every bit",
       0x1FF,
       {"Break", "CTS", "DSR", "Error 4", "Ring", "RLSD", "RxChar 7", "RxFlag", "TxEmpty"}},
      {"tx empty with rx char", EV_TXEMPTY | EV_RXCHAR, {"RxChar 7", "TxEmpty"}},
      {"mask 0", 0, {}},
      {"bits outside the table", 0x8000 | EV_RING, {"Ring"}},
  };
  RecordAllHandlers();
  OpenAndAwaitMonitor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handled.clear();
    refreshesSeen.clear();
    fake::SetLineStatus(CE_RXPARITY, COMSTAT{0, 7, 0});
    fake::ClearCalls();
    DeliverBatch(c.mask);
    EXPECT_EQ(handled, c.handlers);
    EXPECT_EQ(Count(fake::Calls(), fake::Service::ClearCommError, false), 1);
    for (int seen : refreshesSeen) EXPECT_EQ(seen, 1) << "a handler ran before the refresh";
    EXPECT_EQ(port->LineErrors, CE_RXPARITY);
    EXPECT_EQ(port->LineStatus.cbInQue, 7u);
  }
}

TEST_F(MonitorCommEvents, WithoutHandlersEachBatchOnlyRefreshesTheStatus) {
  OpenAndAwaitMonitor();
  for (DWORD queued : {3u, 9u}) {
    fake::SetLineStatus(CE_FRAME, COMSTAT{0, queued, 0});
    fake::ClearCalls();
    DeliverBatch(0x1FF);
    EXPECT_EQ(port->LineStatus.cbInQue, queued);
    EXPECT_EQ(port->LineErrors, CE_FRAME);
    EXPECT_EQ(Count(fake::Calls(), fake::Service::ClearCommError, false), 1);
  }
}

TEST_F(MonitorCommEvents, RxCharGetsTheBatchCountEvenAfterAnEarlierHandlerRead) {
  RecordAllHandlers();
  std::string taken(5, '\0');
  port->SetOnBreak([&](rtl::TObject*) {
    EXPECT_EQ(port->Read(taken.data(), 5), 5);
    EXPECT_EQ(port->InputCount(), 0);
  });
  OpenAndAwaitMonitor();
  fake::Receive("hello");
  DeliverBatch(EV_BREAK | EV_RXCHAR);
  EXPECT_EQ(taken, "hello");
  EXPECT_EQ(handled, (std::vector<std::string>{"RxChar 5"}));
}

TEST_F(MonitorCommEvents, EmptyMonitorEventsSetsMaskZeroAndStillMonitors) {
  port->SetMonitorEvents(comm::TCommEventType{});
  port->Open();
  // The monitor runs: its wait, which fails at once with no event asked for, as on Windows, and
  // then its rest until Close.
  ASSERT_NE(port->EventThread, nullptr);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const Call& c : fake::Calls())
          if (c.service == fake::Service::WaitForMultipleObjects &&
              c.thread != std::this_thread::get_id() && c.args[0] == 1)
            return true;  // waits for its close event alone
        return false;
      },
      5s, rtl::CheckSynchronize));
  const std::vector<Call> calls = fake::Calls();
  const int mask =
      IndexOf(calls, [](const Call& c) { return c.service == fake::Service::SetCommMask; });
  ASSERT_GE(mask, 0);
  EXPECT_EQ(calls[static_cast<std::size_t>(mask)].ToString(), "SetCommMask(dev1, 0x0)");
  EXPECT_EQ(MonitorCount(fake::Service::WaitCommEvent), 1);
  const auto closing = std::chrono::steady_clock::now();
  port->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  EXPECT_EQ(port->EventThread, nullptr);
}

TEST_F(MonitorCommEvents, CloseWhileTheMonitorWaitsEndsItsWaitBeforeTheDeviceCloses) {
  RecordAllHandlers();
  OpenAndAwaitMonitor();
  fake::ClearCalls();
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->EventThread, nullptr);
  EXPECT_TRUE(handled.empty());
  const std::vector<Call> calls = fake::Calls();
  auto at = [&](const std::string& line) {
    return IndexOf(calls, [&](const Call& c) { return c.ToString() == line; });
  };
  const int unmask = at("SetCommMask(dev1, 0x0)");
  const int ended = at("GetOverlappedResult(dev1, 0)");
  const int purged = at("PurgeComm(dev1, 0xA)");
  const int closed = at("CloseHandle(dev1)");
  EXPECT_TRUE(unmask >= 0 && unmask < ended && ended < purged && purged < closed)
      << Joined(MonitorLines(calls));
}

TEST_F(MonitorCommEvents, CloseWhileABatchWaitsForTheMainThreadDeliversItThenEnds) {
  bool openInHandler = false;
  RecordAllHandlers();
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) {
    handled.push_back("RxChar");
    openInHandler = port->IsOpen();
  });
  OpenAndAwaitMonitor();
  fake::ClearCalls();
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  // Past its completion check, the monitor is on its way into (or in) its synchronised call,
  // which nothing serves until Close waits for it (so this wait serves nothing: a call served
  // between two polls would let the monitor go on to its next wait).
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::GetOverlappedResult) == 1; }));
  port->Close();
  EXPECT_EQ(handled, (std::vector<std::string>{"RxChar"}));
  EXPECT_TRUE(openInHandler);
  const std::vector<Call> calls = fake::Calls();
  // Ended through its terminated flag: no new wait, nothing to cancel, the purge still made.
  EXPECT_EQ(Count(calls, fake::Service::WaitCommEvent, true), 0);
  EXPECT_EQ(Count(calls, fake::Service::SetCommMask, true), 0);
  EXPECT_EQ(Count(calls, fake::Service::PurgeComm, true), 1);
}

TEST_F(MonitorCommEvents, HandlerExceptionEndsMonitoringButThePortStaysUsable) {
  port->SetOnRxChar([](rtl::TObject*, std::int32_t) { throw rtl::Exception("handler failed"); });
  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  ASSERT_TRUE(WaitUntil([&] { return port->EventThread->Finished(); }, 5s, rtl::CheckSynchronize));
  EXPECT_TRUE(port->IsOpen());
  ASSERT_TRUE(port->EventThread->FatalException());
  try {
    std::rethrow_exception(port->EventThread->FatalException());
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "handler failed");
  }
  EXPECT_FALSE(fake::CommEventPending(port->DeviceHandle));
  EXPECT_EQ(port->Write("?", 1), 1);
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->EventThread, nullptr);
}

DWORD AllCommEventsMask() {
  DWORD mask = 0;
  for (DWORD bit : comm::CommEventBits) mask |= bit;
  return mask;
}

// Monitor calls on the first device after it was closed: none may come.
std::vector<std::string> CallsOnClosedDevice() {
  const std::vector<Call> calls = fake::Calls();
  const int closed =
      IndexOf(calls, [](const Call& c) { return c.ToString() == "CloseHandle(dev1)"; });
  std::vector<std::string> late;
  if (closed < 0) return {"dev1 never closed"};
  for (std::size_t i = static_cast<std::size_t>(closed) + 1; i < calls.size(); ++i) {
    if (calls[i].handle == calls[static_cast<std::size_t>(closed)].handle) {
      late.push_back(calls[i].ToString());
    }
  }
  return late;
}

TEST_F(MonitorCommEvents, HandlerMayCloseThePort) {
  RecordAllHandlers();
  port->SetOnBreak([&](rtl::TObject*) {
    handled.push_back("Break");
    port->Close();
  });
  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_BREAK | EV_RXCHAR, port->DeviceHandle);
  ASSERT_TRUE(WaitUntil([&] { return !port->IsOpen(); }, 5s, rtl::CheckSynchronize));
  // The rest of the batch belonged to the opening that was closed.
  EXPECT_EQ(handled, (std::vector<std::string>{"Break"}));
  EXPECT_EQ(port->EventThread, nullptr);
  EXPECT_TRUE(WaitUntil([] { return OpenEvents().empty(); }, 5s, rtl::CheckSynchronize))
      << Joined(OpenEvents());
  EXPECT_TRUE(CallsOnClosedDevice().empty()) << Joined(CallsOnClosedDevice());
}

TEST_F(MonitorCommEvents, HandlerMayReopenThePort) {
  int batches = 0;
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) {
    if (++batches == 1) port->Open();
  });
  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  ASSERT_TRUE(WaitUntil([&] { return batches == 1; }, 5s, rtl::CheckSynchronize));
  ASSERT_TRUE(port->IsOpen());
  EXPECT_EQ(fake::HandleName(port->DeviceHandle), "dev2");
  EXPECT_TRUE(CallsOnClosedDevice().empty()) << Joined(CallsOnClosedDevice());

  // The new opening has its own monitor, which delivers.
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(port->DeviceHandle); }, 5s,
                        rtl::CheckSynchronize));
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  EXPECT_TRUE(WaitUntil([&] { return batches == 2; }, 5s, rtl::CheckSynchronize));
  port->Close();
}

TEST_F(MonitorCommEvents, HandlerMayFreeTheComponent) {
  bool rxCharCalled = false;
  port->SetOnBreak([&](rtl::TObject*) { port.reset(); });
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) { rxCharCalled = true; });
  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_BREAK | EV_RXCHAR, port->DeviceHandle);
  ASSERT_TRUE(WaitUntil([&] { return port == nullptr; }, 5s, rtl::CheckSynchronize));
  EXPECT_FALSE(rxCharCalled);
  EXPECT_TRUE(WaitUntil([] { return OpenEvents().empty(); }, 5s, rtl::CheckSynchronize))
      << Joined(OpenEvents());
  EXPECT_TRUE(CallsOnClosedDevice().empty()) << Joined(CallsOnClosedDevice());
}

// A monitor that rests with its wait still pending (its wait event was signalled before the
// wait ended) is woken by Close, which ends the wait before the device closes; the next
// opening's monitor runs and delivers.
TEST_F(MonitorCommEvents, CloseWakesAMonitorRestingWithItsWaitPendingAndTheNextOpeningDelivers) {
  int batches = 0;
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) { ++batches; });
  OpenAndAwaitMonitor();
  const HANDLE first = port->DeviceHandle;
  ASSERT_TRUE(fake::SignalCommEventEarly(first));
  // It looked, found the wait still running, and rests.
  ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::GetOverlappedResult) == 1; }, 5s,
                        rtl::CheckSynchronize));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Call> calls = fake::Calls();
        return !calls.empty() && calls.back().service == fake::Service::WaitForMultipleObjects &&
               calls.back().args[0] == 1;
      },
      5s, rtl::CheckSynchronize));
  EXPECT_TRUE(fake::CommEventPending(first));
  const auto closing = std::chrono::steady_clock::now();
  port->Close();
  // The refused mask gets one look, not the one limit (1 s) a taken mask gets.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  EXPECT_FALSE(fake::CommEventPending(first));
  EXPECT_EQ(port->EventThread, nullptr);

  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  EXPECT_TRUE(WaitUntil([&] { return batches == 1; }, 5s, rtl::CheckSynchronize));
  port->Close();
}

// Failed completion checks far apart are no busy loop: monitoring goes on after each of them.
TEST_F(MonitorCommEvents, FailedCompletionChecksFarApartLeaveMonitoringOn) {
  int batches = 0;
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) { ++batches; });
  OpenAndAwaitMonitor();
  const HANDLE device = port->DeviceHandle;
  for (int failure = 1; failure <= 3; ++failure) {
    // Each wait has run longer than a failure at once would before it ends with an error.
    WaitOut(300ms, rtl::CheckSynchronize);
    SetCommMask(device, AllCommEventsMask());
    ASSERT_TRUE(WaitUntil([&] { return MonitorCount(fake::Service::WaitCommEvent) == failure + 1; },
                          5s, rtl::CheckSynchronize))
        << "monitoring ended after failure " << failure;
  }
  ASSERT_TRUE(WaitUntil([&] { return fake::CommEventPending(device); }, 5s, rtl::CheckSynchronize));
  fake::CompleteCommEvent(EV_RXCHAR, device);
  EXPECT_TRUE(WaitUntil([&] { return batches == 1; }, 5s, rtl::CheckSynchronize));
  port->Close();
}

// A device that refuses the new mask while the monitor's wait is pending (an adapter pulled
// out): Close still returns, closes the device, and the port opens again.
TEST_F(MonitorCommEvents, CloseReturnsWhenTheDeviceRefusesToEndThePendingWait) {
  int batches = 0;
  port->SetOnRxChar([&](rtl::TObject*, std::int32_t) { ++batches; });
  OpenAndAwaitMonitor();
  const HANDLE first = port->DeviceHandle;
  fake::FailCall(fake::Service::SetCommMask, ERROR_GEN_FAILURE, 1);
  const auto closing = std::chrono::steady_clock::now();
  port->Close();
  // The refused mask gets one look, not the one limit (1 s) a taken mask gets.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_FALSE(fake::IsOpenHandle(first));
  // The wait was left to the closing of the device, which ended it and wrote into its record:
  // the record was kept (under ASan a freed one is a failure here).
  EXPECT_EQ(fake::Misuses(),
            (std::vector<std::string>{"CloseHandle: device closed while a request was pending"}));
  EXPECT_FALSE(fake::CommEventPending(first));

  OpenAndAwaitMonitor();
  fake::CompleteCommEvent(EV_RXCHAR, port->DeviceHandle);
  EXPECT_TRUE(WaitUntil([&] { return batches == 1; }, 5s, rtl::CheckSynchronize));
  port->Close();
  // The kept monitor's two events stay open for good: the next test starts from a new fake.
  port.reset();
  fake::Reset();
}

// The rest rule counts quick failures in a row only: a wait that failed at once, one that failed
// after a while (a slow failure, which is no device gone), and one more that failed at once do
// not make the monitor rest; its next batch is delivered.
TEST_F(MonitorCommEvents, AQuickFailureAfterASlowOneIsNotTwoInARow) {
  RecordAllHandlers();
  OpenAndAwaitMonitor();
  const auto failWait = [&](std::chrono::milliseconds after) {
    std::this_thread::sleep_for(after);
    fake::FailCall(fake::Service::GetOverlappedResult, ERROR_GEN_FAILURE, 1);
    DeliverBatch(EV_RXCHAR);
  };
  failWait(0ms);    // quick
  failWait(400ms);  // slow: longer than a quick failure's 250 ms
  failWait(0ms);    // quick again, yet not the second in a row
  fake::Receive("#");
  DeliverBatch(EV_RXCHAR);
  EXPECT_TRUE(WaitUntil([&] { return !handled.empty(); }, 5s, rtl::CheckSynchronize))
      << "the monitor rested";
  EXPECT_EQ(handled, (std::vector<std::string>{"RxChar 1"}));
  port->Close();
}

}  // namespace

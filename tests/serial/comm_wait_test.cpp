// The overlapped comm-event wait on a pseudo-terminal, as the component's monitor uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_support.h"

namespace {

using namespace winapi;
using namespace serialtest;

constexpr DWORD kAllNine =
    EV_BREAK | EV_CTS | EV_DSR | EV_ERR | EV_RING | EV_RLSD | EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY;

bool Signalled(HANDLE event, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &event, FALSE, milliseconds) == WAIT_OBJECT_0;
}

class PosixCommWaitOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    map_.Link(1, device_.portPath());
    port_ = OpenAsComponent("COM1");
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
    // As the monitor makes it: manual reset, created signalled.
    event_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    CloseHandle(event_);
  }

  // Replaces the event with an unsignalled one: nothing resets an event but a new request.
  void FreshEvent() {
    CloseHandle(event_);
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  // Starts a wait that must stay pending.
  void StartPendingWait() {
    record_ = OVERLAPPED{};
    record_.hEvent = event_;
    events_ = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(port_, &events_, &record_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  // The result of the wait once its event is signalled (within limit); the events, or ~0u
  // when it failed, with the error in error_.
  DWORD Outcome(std::chrono::milliseconds limit = 2s) {
    if (!Signalled(event_, static_cast<DWORD>(limit.count()))) return kStillPending;
    DWORD transferred = 0;
    if (!GetOverlappedResult(port_, &record_, &transferred, FALSE)) {
      error_ = GetLastError();
      return kFailed;
    }
    return events_;
  }
  bool StillPending(std::chrono::milliseconds during) {
    if (Signalled(event_, static_cast<DWORD>(during.count()))) return false;
    DWORD transferred = 0;
    return !GetOverlappedResult(port_, &record_, &transferred, FALSE) &&
           GetLastError() == ERROR_IO_INCOMPLETE;
  }
  void Write(std::string_view bytes) {
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(port_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  static constexpr DWORD kStillPending = 0xFFFFFFFE;
  static constexpr DWORD kFailed = 0xFFFFFFFF;

  PortMap map_;
  FarSide device_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED record_{};
  DWORD events_ = 0;
  DWORD error_ = 0;
};

TEST_F(PosixCommWaitOnPty, RxCharComesOncePerArrivalNotWhileBytesWaitUnread) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_TXEMPTY));
  StartPendingWait();
  EXPECT_FALSE(Signalled(event_, 0)) << "the wait must reset its event when it begins";
  EXPECT_TRUE(StillPending(50ms));

  device_.Write("a");
  EXPECT_EQ(Outcome(), EV_RXCHAR);

  StartPendingWait();  // "a" is still unread
  EXPECT_TRUE(StillPending(150ms)) << "EV_RXCHAR again for a byte that arrived before";

  device_.Write("b");  // a new arrival counts, read or not
  EXPECT_EQ(Outcome(), EV_RXCHAR);
  EXPECT_EQ(InputCount(port_), 2);
  char buffer[2] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(port_, buffer, 2, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "ab");
}

TEST_F(PosixCommWaitOnPty, TxEmptyComesAfterEachWrite) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_TXEMPTY));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StartPendingWait();
    EXPECT_TRUE(StillPending(60ms)) << "EV_TXEMPTY without a write";
    Write("x");
    EXPECT_EQ(Outcome(), EV_TXEMPTY);
    EXPECT_EQ(device_.Read(1, 2s), "x");
  }
}

TEST_F(PosixCommWaitOnPty, EventsBetweenWaitsCompleteTheNextWaitAtOnce) {
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));
  Write("1");  // no wait pending: kept for the next one
  record_ = OVERLAPPED{};
  FreshEvent();
  record_.hEvent = event_;
  events_ = 0;
  EXPECT_TRUE(WaitCommEvent(port_, &events_, &record_));
  EXPECT_EQ(events_, EV_TXEMPTY);
  EXPECT_TRUE(Signalled(event_, 0)) << "a wait that completed at once signals too";
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(port_, &record_, &transferred, FALSE));

  StartPendingWait();  // taken: nothing left over
  EXPECT_TRUE(StillPending(50ms));
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));  // ends that wait

  Write("2");
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));  // a new mask forgets what happened before
  StartPendingWait();
  EXPECT_TRUE(StillPending(50ms));
  device_.Read(2, 1s);
}

TEST_F(PosixCommWaitOnPty, TheMaskFiltersWhatIsReported) {
  ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));
  StartPendingWait();
  device_.Write("ignored");
  EXPECT_TRUE(StillPending(100ms)) << "EV_RXCHAR reported although not asked for";
  Write("y");
  EXPECT_EQ(Outcome(), EV_TXEMPTY);
}

TEST_F(PosixCommWaitOnPty, SettingTheMaskEndsAPendingWaitAtOnce) {
  for (const DWORD newMask : {0u, static_cast<DWORD>(EV_RXCHAR), kAllNine}) {
    SCOPED_TRACE(newMask);
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    StartPendingWait();
    ASSERT_TRUE(SetCommMask(port_, newMask));
    EXPECT_EQ(Outcome(0ms), kFailed);
    EXPECT_EQ(error_, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(events_, 0u);
  }
}

TEST_F(PosixCommWaitOnPty, SettingTheMaskReleasesAThreadWaitingForTheResult) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  StartPendingWait();
  auto waiter = std::async(std::launch::async, [&] {
    DWORD transferred = 0;
    const BOOL done = GetOverlappedResult(port_, &record_, &transferred, TRUE);
    return std::make_pair(done, GetLastError());
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(SetCommMask(port_, 0));
  ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
  const auto [done, error] = waiter.get();
  EXPECT_FALSE(done);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

TEST_F(PosixCommWaitOnPty, AWaitWithMaskZeroFailsAtOnceAndLeavesTheEventReset) {
  // The monitor with no events: its wait event, created signalled, must not keep waking it.
  ASSERT_TRUE(SetCommMask(port_, 0));
  record_.hEvent = event_;
  EXPECT_FALSE(WaitCommEvent(port_, &events_, &record_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Signalled(event_, 50));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_, &record_, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WaitCommEvent(port_, nullptr, &record_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PosixCommWaitOnPty, ASecondWaitWhileOneIsPendingIsRefusedAndLeavesTheFirstAlone) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  StartPendingWait();
  OVERLAPPED other{};
  other.hEvent = event_;
  DWORD otherEvents = 0;
  EXPECT_FALSE(WaitCommEvent(port_, &otherEvents, &other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(StillPending(30ms));
  device_.Write("z");
  EXPECT_EQ(Outcome(), EV_RXCHAR);
}

TEST_F(PosixCommWaitOnPty, GetOverlappedResultWaitsWhenAskedTo) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  StartPendingWait();
  auto waiter = std::async(std::launch::async, [&] {
    DWORD transferred = 0;
    return GetOverlappedResult(port_, &record_, &transferred, TRUE);
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  device_.Write("w");
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(events_, EV_RXCHAR);
}

// The monitor always passes a record; a wait without one is refused rather than made to block.
TEST_F(PosixCommWaitOnPty, AWaitWithoutARecordIsRefusedAndTheNextWaitWorks) {
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  DWORD happened = 0;
  EXPECT_FALSE(WaitCommEvent(port_, &happened, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  StartPendingWait();
  device_.Write("s");
  EXPECT_EQ(Outcome(), EV_RXCHAR);
}

TEST_F(PosixCommWaitOnPty, TheEventCharacterRaisesRxFlag) {
  DCB block{};
  ASSERT_TRUE(GetCommState(port_, &block));
  block.EvtChar = '\n';
  ASSERT_TRUE(SetCommState(port_, &block));
  ASSERT_TRUE(SetCommMask(port_, EV_RXFLAG));
  StartPendingWait();
  device_.Write("no flag");
  EXPECT_TRUE(StillPending(100ms));
  device_.Write("line\n");
  EXPECT_EQ(Outcome(), EV_RXFLAG);
}

TEST_F(PosixCommWaitOnPty, LineSignalEventsNeverComeOnAPseudoTerminal) {
  ASSERT_TRUE(SetCommMask(port_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK));
  StartPendingWait();
  device_.Write("data");
  Write("out");
  EXPECT_TRUE(StillPending(150ms));
  DWORD errors = 99;
  COMSTAT status{};
  EXPECT_TRUE(ClearCommError(port_, &errors, &status));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(status.cbOutQue, 0u);
}

TEST_F(PosixCommWaitOnPty, AnIdlePendingWaitCostsNoCpu) {
  ASSERT_TRUE(SetCommMask(port_, kAllNine));
  // A thread blocked on the wait's event serves the port. Nothing at all on the line; then a
  // byte that stays unread, which must not keep that thread busy either.
  for (const bool unreadByte : {false, true}) {
    SCOPED_TRACE(unreadByte ? "with an unread byte" : "idle");
    if (unreadByte) {
      StartPendingWait();
      device_.Write("u");
      ASSERT_EQ(Outcome(), EV_RXCHAR);
    }
    StartPendingWait();
    auto server = std::async(std::launch::async, [&] { return Signalled(event_, INFINITE); });
    const auto before = ProcessCpuTime();
    std::this_thread::sleep_for(300ms);
    const auto used = ProcessCpuTime() - before;
    EXPECT_LT(used, 100ms) << "the wait is spinning";
    EXPECT_EQ(server.wait_for(0ms), std::future_status::timeout) << "the server woke";
    ASSERT_TRUE(SetCommMask(port_, kAllNine));  // end it for the next round
    ASSERT_EQ(server.wait_for(1s), std::future_status::ready) << "the server was not released";
    EXPECT_TRUE(server.get());
    EXPECT_EQ(Outcome(0ms), kFailed);
    EXPECT_EQ(error_, ERROR_OPERATION_ABORTED);
  }
}

// Nobody serves the port while a byte arrives: it is counted and read all the same, and
// reported once, by whichever call looks first.
TEST_F(PosixCommWaitOnPty, InputThatArrivesWhileNobodyServesThePortIsCountedReadAndReported) {
  enum class Then { kNoWaitPending, kReadBeforeAnyoneLooks, kAskWithoutWaiting };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"no wait pending: the next wait completes at once", Then::kNoWaitPending},
      {"wait pending, the byte is read first", Then::kReadBeforeAnyoneLooks},
      {"wait pending, GetOverlappedResult without waiting", Then::kAskWithoutWaiting},
  };
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.then != Then::kNoWaitPending) StartPendingWait();
    device_.Write("n");
    ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 1; }, 2s)) << InputCount(port_);
    char byte = 0;
    DWORD read = 0;
    switch (c.then) {
      case Then::kNoWaitPending:
        record_ = OVERLAPPED{};
        record_.hEvent = event_;
        events_ = 0;
        EXPECT_TRUE(WaitCommEvent(port_, &events_, &record_));
        EXPECT_EQ(events_, EV_RXCHAR);
        break;
      case Then::kReadBeforeAnyoneLooks:
        ASSERT_TRUE(ReadFile(port_, &byte, 1, &read, nullptr));
        EXPECT_EQ(read, 1u);
        EXPECT_EQ(Outcome(0ms), EV_RXCHAR);
        break;
      case Then::kAskWithoutWaiting: {
        DWORD transferred = 0;
        EXPECT_TRUE(WaitUntil(
            [&] { return GetOverlappedResult(port_, &record_, &transferred, FALSE) != FALSE; },
            2s));
        EXPECT_EQ(events_, EV_RXCHAR);
        EXPECT_EQ(InputCount(port_), 1);
        break;
      }
    }
    if (read == 0) {
      ASSERT_TRUE(ReadFile(port_, &byte, 1, &read, nullptr));
      EXPECT_EQ(read, 1u);
    }
    EXPECT_EQ(byte, 'n');
    EXPECT_EQ(InputCount(port_), 0);
    StartPendingWait();
    EXPECT_TRUE(StillPending(100ms)) << "the same arrival was reported twice";
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));  // end it for the next case
  }
}

// A monitor-like server: each arrival is one batch, while the input waits unread; when the
// receive queue is full nothing is taken and nothing spins; a larger queue or a read makes room
// again.
TEST_F(PosixCommWaitOnPty, TheServerReportsEachArrivalOnceAndStopsAtAFullQueue) {
  ASSERT_TRUE(SetupComm(port_, 4096, 4096));
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::mutex mutex;
  std::vector<DWORD> batches;
  std::atomic<bool> failed{false};
  std::thread server([&] {
    OVERLAPPED record{};
    DWORD mask = 0;
    HANDLE waitEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    record.hEvent = waitEvent;
    const HANDLE pair[] = {stop, waitEvent};
    bool pending = false;
    for (;;) {
      pending = !WaitCommEvent(port_, &mask, &record) && GetLastError() == ERROR_IO_PENDING;
      const DWORD woke = WaitForMultipleObjects(2, pair, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) break;
      DWORD transferred = 0;
      if (woke != WAIT_OBJECT_0 + 1 || !GetOverlappedResult(port_, &record, &transferred, FALSE)) {
        failed = true;
        break;
      }
      pending = false;
      std::lock_guard lock(mutex);
      batches.push_back(mask);
    }
    if (pending) {
      SetCommMask(port_, 0);
      DWORD transferred = 0;
      GetOverlappedResult(port_, &record, &transferred, TRUE);
    }
    CloseHandle(waitEvent);
  });
  struct StopAtEnd {  // also when an assertion ends the test early
    HANDLE stop;
    std::thread& thread;
    ~StopAtEnd() {
      SetEvent(stop);
      if (thread.joinable()) thread.join();
      CloseHandle(stop);
    }
  } stopAtEnd{stop, server};
  const auto batchCount = [&] {
    std::lock_guard lock(mutex);
    return batches.size();
  };

  device_.Write("1");
  ASSERT_TRUE(WaitUntil([&] { return batchCount() == 1; }, 2s));
  device_.Write("2");
  ASSERT_TRUE(WaitUntil([&] { return batchCount() == 2; }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(batchCount(), 2u) << "reported again while the input waited unread";
  EXPECT_EQ(InputCount(port_), 2);

  // More than the queue holds: the rest stays with the device until a read makes room.
  std::string flood(4096 + 1000, '\0');
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>('a' + i % 26);
  device_.Write(flood);
  const long total = static_cast<long>(flood.size()) + 2;
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == total; }, 2s)) << InputCount(port_);
  const auto before = ProcessCpuTime();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(ProcessCpuTime() - before, 100ms) << "the server spins at a full queue";
  // A larger queue is room too: the resting server must wake, take the rest and report it.
  const std::size_t batchesAtFullQueue = batchCount();
  ASSERT_TRUE(SetupComm(port_, 8192, 4096));
  EXPECT_TRUE(WaitUntil([&] { return batchCount() > batchesAtFullQueue; }, 2s))
      << "the server slept on with room in the queue";
  std::string got;
  char buffer[1500];
  while (got.size() < static_cast<std::size_t>(total)) {
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &read, nullptr));
    if (read == 0) {
      ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) > 0; }, 2s)) << got.size();
      continue;
    }
    got.append(buffer, read);
  }
  EXPECT_EQ(got, "12" + flood);
  EXPECT_EQ(InputCount(port_), 0);
  {
    std::lock_guard lock(mutex);
    for (const DWORD mask : batches) EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
  }

  // The close event releases the server promptly, its comm-event wait still pending.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SetEvent(stop));
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(failed.load());
}

// No thread is kept per port; closing the port releases whoever serves its wait.
TEST(PosixCommWait, ClosingThePortEndsItsWaitAndReleasesItsServer) {
  enum class Server { kWaitForTheEvent, kGetOverlappedResult };
  for (const Server kind : {Server::kWaitForTheEvent, Server::kGetOverlappedResult}) {
    SCOPED_TRACE(kind == Server::kWaitForTheEvent ? "WaitForMultipleObjects"
                                                  : "GetOverlappedResult");
    PortMap map;
    FarSide device;
    map.Link(1, device.portPath());
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // An event gets its descriptor from its first wait: from here on the count is the port's.
    ASSERT_EQ(WaitForMultipleObjects(1, &event, FALSE, 1), WAIT_TIMEOUT);
    std::thread([] {}).join();  // a sanitizer's own helper thread, if any, is running from here
    const int threads = ThreadCount();
    const int descriptors = OpenDescriptorCount();

    HANDLE port = OpenAsComponent("COM1");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    OVERLAPPED record{};
    record.hEvent = event;
    DWORD events = 0xDEAD;
    ASSERT_FALSE(WaitCommEvent(port, &events, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(ThreadCount(), threads) << "a thread per port";

    std::atomic<long> serverId{0};
    std::atomic<bool> released{false};
    std::atomic<bool> rightAnswer{false};
    std::thread server([&] {
      serverId = ThisThreadId();
      if (kind == Server::kWaitForTheEvent) {
        rightAnswer = Signalled(event, INFINITE);
      } else {
        DWORD transferred = 0;
        rightAnswer = !GetOverlappedResult(port, &record, &transferred, TRUE) &&
                      GetLastError() == ERROR_OPERATION_ABORTED;
      }
      released = true;
    });
    struct JoinAtEnd {  // also when an assertion ends the test early
      std::thread& thread;
      HANDLE event;
      ~JoinAtEnd() {
        SetEvent(event);  // releases a server that the close did not release
        if (thread.joinable()) thread.join();
      }
    } joinAtEnd{server, event};
    ASSERT_TRUE(
        WaitUntil([&] { return serverId.load() != 0 && AsleepInPoll(serverId.load()); }, 2s))
        << "the server did not sleep in its wait";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CloseHandle(port));
    ASSERT_TRUE(WaitUntil([&] { return released.load(); }, 1s)) << "the server was not released";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    server.join();
    EXPECT_TRUE(rightAnswer.load());
    EXPECT_TRUE(Signalled(event, 0));
    EXPECT_EQ(events, 0u);
    EXPECT_FALSE(RecordPending(record)) << "the record was left running";
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    // The port opens again at once.
    HANDLE again = OpenAsComponent("COM1");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    CloseHandle(event);
  }
}

TEST_F(PosixCommWaitOnPty, AVanishedDeviceEndsTheWaitOnceThenWaitsFailAtOnce) {
  ASSERT_TRUE(SetCommMask(port_, kAllNine));
  StartPendingWait();
  device_.Close();
  EXPECT_EQ(Outcome(), kFailed);
  EXPECT_EQ(error_, ERROR_GEN_FAILURE);

  const auto before = ProcessCpuTime();
  record_ = OVERLAPPED{};
  record_.hEvent = event_;
  EXPECT_FALSE(WaitCommEvent(port_, &events_, &record_));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_FALSE(Signalled(event_, 200)) << "a failed wait signalled: the monitor would spin";
  EXPECT_LT(ProcessCpuTime() - before, 100ms);
  EXPECT_EQ(InputCount(port_), -1);
}

// The monitor's loop: wait, two-handle wait, completion check, again; stopped by its close
// event. It runs beside a main thread that reads, writes, queries and reconfigures the port.
TEST_F(PosixCommWaitOnPty, TheMonitorLoopRunsBesideTransfersAndSettings) {
  ASSERT_TRUE(SetCommMask(port_, kAllNine));
  HANDLE closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seen{0};
  std::atomic<int> loops{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> waiting{false};
  std::thread monitor([&] {
    OVERLAPPED record{};
    DWORD mask = 0;
    HANDLE waitEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    record.hEvent = waitEvent;
    const HANDLE pair[] = {closeEvent, waitEvent};
    for (;;) {
      WaitCommEvent(port_, &mask, &record);
      waiting = true;
      const DWORD woke = WaitForMultipleObjects(2, pair, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) break;
      if (woke != WAIT_OBJECT_0 + 1) {
        failed = true;
        break;
      }
      DWORD transferred = 0;
      if (GetOverlappedResult(port_, &record, &transferred, FALSE)) seen |= mask;
      ++loops;
    }
    // The wait still running refers to record and mask: end it before they go.
    SetCommMask(port_, 0);
    DWORD transferred = 0;
    GetOverlappedResult(port_, &record, &transferred, TRUE);
    PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
    CloseHandle(waitEvent);
  });

  struct StopAtEnd {  // also when an assertion ends the test early
    HANDLE close;
    std::thread& thread;
    ~StopAtEnd() {
      SetEvent(close);
      if (thread.joinable()) thread.join();
      CloseHandle(close);
    }
  } stopAtEnd{closeEvent, monitor};
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }, 2s));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    device_.Write("?");
    ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) > 0; }, 2s));
    char byte = 0;
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(port_, &byte, 1, &read, nullptr));
    ASSERT_EQ(byte, '?');
    Write("#");
    ASSERT_EQ(device_.Read(1, 2s), "#");
    DCB block{};
    ASSERT_TRUE(GetCommState(port_, &block));
    block.BaudRate = round % 2 ? 9600 : 115200;
    ASSERT_TRUE(SetCommState(port_, &block));
  }
  // Whatever the order of the two threads, both kinds of events reach the monitor.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return (seen.load() & (EV_RXCHAR | EV_TXEMPTY)) ==
               static_cast<DWORD>(EV_RXCHAR | EV_TXEMPTY);
      },
      2s))
      << seen.load();
  ASSERT_TRUE(SetEvent(closeEvent));
  auto ended = std::async(std::launch::async, [&] { monitor.join(); });
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready) << "the monitor did not stop";
  EXPECT_FALSE(failed.load());
  // One or two batches per round (arrival, sent); a busy loop would run thousands of times.
  EXPECT_LE(loops.load(), 4 * kRounds);
}

}  // namespace

// A batch of line events on the main thread: the status refresh, then one handler per
// reported event in the fixed table order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm_support.h"

namespace commtest {
namespace {

using namespace comm;
using winapi::DWORD;

// The nine low bits, from EV_RXCHAR (0x0001) to EV_RING (0x0100): one bit for each event that has
// a handler here.
constexpr DWORD kEveryEvent = 0x01FF;

// Batches are handed straight to HandleCommEvents on the test's own thread, so a test picks the
// mask and the line status independently of each other.
class CommLineEvents : public CommTest {
 protected:
  // Assigns every handler; each notes its name (and argument) in `heard`.
  void HearEverything() { corvane_test::RecordHandlers(comm, heard); }
  // Sets what the next status query returns: the error bits and the receive count. The other
  // COMSTAT fields stay zero.
  void DeviceReports(DWORD errors, DWORD inQueue) {
    winapi::COMSTAT status{};
    status.cbInQue = inQueue;
    fake::SetLineStatus(errors, status);
  }

  std::vector<std::string> heard;
};

using CommLineEventsInADescendant = FakeTest;

// The expected order is not the order of the bits: Break (0x0040) comes first, although RxChar
// (0x0001) is the lowest bit.
TEST_F(CommLineEvents, ABatchRefreshesOnceThenCallsTheHandlersInTableOrder) {
  OpenCleared();
  HearEverything();
  // CE_FRAME (8) and CE_OVERRUN (2) together give the 10 in "Error 10".
  DeviceReports(winapi::CE_FRAME | winapi::CE_OVERRUN, 5);
  // Replaces the recording handler to look at the calls from inside the batch: the status query
  // has already been made when a handler runs, and it is the only device call so far.
  comm.SetOnCTS([this](rtl::TObject*) {
    heard.push_back("CTS");
    EXPECT_EQ(DeviceCallServices(), std::vector<fake::Service>{fake::Service::ClearCommError});
  });
  comm.HandleCommEvents(nullptr, kEveryEvent);
  EXPECT_EQ(heard, (std::vector<std::string>{"Break", "CTS", "DSR", "Error 10", "Ring", "RLSD",
                                             "RxChar 5", "RxFlag", "TxEmpty"}));
  EXPECT_EQ(CallsOf(fake::Service::ClearCommError).size(), 1u);
  EXPECT_EQ(comm.LineErrors, winapi::CE_FRAME | winapi::CE_OVERRUN);
  EXPECT_EQ(comm.LineStatus.cbInQue, 5u);
}

TEST_F(CommLineEvents, TheReportedMaskAloneChoosesTheHandlers) {
  OpenCleared();
  HearEverything();
  comm.Close();
  comm.SetMonitorEvents({evBreak});  // not what filters a batch
  comm.Open();
  const struct {
    DWORD mask;
    // The names are listed in table order, whichever way the mask was put together. RxChar carries
    // 0 because nothing was received.
    std::vector<std::string> heard;
  } rows[] = {
      {winapi::EV_TXEMPTY | winapi::EV_RXCHAR, {"RxChar 0", "TxEmpty"}},
      {winapi::EV_RING | winapi::EV_CTS, {"CTS", "Ring"}},
      {0x0200 | 0x8000 | winapi::EV_DSR, {"DSR"}},  // bits outside the table are ignored
      {0, {}},
  };
  for (const auto& row : rows) {
    heard.clear();
    comm.HandleCommEvents(nullptr, row.mask);
    EXPECT_EQ(heard, row.heard) << "mask " << row.mask;
  }
}

TEST_F(CommLineEvents, AnEmptyMaskOnlyRefreshesTheStatus) {
  OpenCleared();
  HearEverything();
  DeviceReports(winapi::CE_BREAK, 3);
  comm.HandleCommEvents(nullptr, 0);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(comm.LineErrors, winapi::CE_BREAK);
  EXPECT_EQ(comm.LineStatus.cbInQue, 3u);
  EXPECT_EQ(DeviceCallServices(), std::vector<fake::Service>{fake::Service::ClearCommError});
}

TEST_F(CommLineEvents, WithoutHandlersABatchOnlyRefreshesTheStatus) {
  OpenCleared();
  DeviceReports(winapi::CE_RXPARITY, 2);
  comm.HandleCommEvents(nullptr, kEveryEvent);
  EXPECT_EQ(comm.LineErrors, winapi::CE_RXPARITY);
  EXPECT_EQ(comm.LineStatus.cbInQue, 2u);
  // The device's error state was reset by the refresh: the next batch sees none.
  comm.HandleCommEvents(nullptr, kEveryEvent);
  EXPECT_EQ(comm.LineErrors, 0u);
}

TEST_F(CommLineEvents, RxCharGetsTheCountOfTheBatchsRefresh) {
  OpenCleared();
  HearEverything();
  fake::Receive("abcd");
  // Error comes before RxChar in the table, so this read empties the queue between the refresh and
  // the RxChar handler. That handler still gets 4, the count stored by the refresh, not a new one.
  comm.SetOnError([this](rtl::TObject*, std::int32_t) {
    char buffer[4];
    EXPECT_EQ(comm.Read(buffer, 4), 4);  // an earlier handler takes the bytes
    heard.push_back("Error");
  });
  comm.HandleCommEvents(nullptr, winapi::EV_ERR | winapi::EV_RXCHAR);
  EXPECT_EQ(heard, (std::vector<std::string>{"Error", "RxChar 4"}));
}

TEST_F(CommLineEvents, ArgumentsBeyondTheSignedRangeAreRangeErrorsOnlyWhenHandled) {
  OpenCleared();
  // 0x80000000 is 2147483648, one more than a signed 32-bit argument can hold.
  DeviceReports(0x80000000u, 0x80000000u);
  comm.HandleCommEvents(nullptr, kEveryEvent);  // no handler: nothing is converted
  HearEverything();
  // One argument at a time is out of range, so each of the two conversions is shown to throw by
  // itself.
  DeviceReports(0x80000000u, 1);
  EXPECT_THROW(comm.HandleCommEvents(nullptr, winapi::EV_ERR), rtl::ERangeError);
  DeviceReports(0, 0x80000000u);
  EXPECT_THROW(comm.HandleCommEvents(nullptr, winapi::EV_RXCHAR), rtl::ERangeError);
  // The largest value that still fits, 2147483647, passes through both handlers unchanged.
  DeviceReports(0x7FFFFFFFu, 0x7FFFFFFFu);
  heard.clear();
  comm.HandleCommEvents(nullptr, winapi::EV_ERR | winapi::EV_RXCHAR);
  EXPECT_EQ(heard, (std::vector<std::string>{"Error 2147483647", "RxChar 2147483647"}));
}

TEST_F(CommLineEvents, DispatchEventIgnoresValuesThatNameNoEvent) {
  HearEverything();
  // DispatchEvent takes a single event, not a mask: 0x0003 and 0x01FF consist of valid bits, yet
  // they call no handler.
  for (const DWORD event : {0u, 0x0003u, 0x0200u, 0x01FFu, 0xFFFFFFFFu}) {
    comm.DispatchEvent(event);
  }
  EXPECT_TRUE(heard.empty());
  // Shows that the handlers were connected, so the silence above came from the values.
  comm.DispatchEvent(winapi::EV_RLSD);
  EXPECT_EQ(heard, std::vector<std::string>{"RLSD"});
}

// A descendant that routes events its own way.
class RoutingComm : public TComm {
 public:
  using TComm::TComm;
  std::vector<DWORD> routed;

 protected:
  // Does not call the base version, so no handler runs and only the routing is recorded.
  void DispatchEvent(std::uint32_t event) override { routed.push_back(event); }
};

TEST_F(CommLineEventsInADescendant, ADescendantReceivesEachReportedBitInTableOrder) {
  RoutingComm routing(nullptr);
  routing.SetDeviceName("COM3");
  routing.Open();
  // Of the 32 bits set, only the nine in the table reach the override, one call each.
  routing.HandleCommEvents(nullptr, 0xFFFFFFFFu);
  EXPECT_EQ(routing.routed,
            (std::vector<DWORD>{winapi::EV_BREAK, winapi::EV_CTS, winapi::EV_DSR, winapi::EV_ERR,
                                winapi::EV_RING, winapi::EV_RLSD, winapi::EV_RXCHAR,
                                winapi::EV_RXFLAG, winapi::EV_TXEMPTY}));
}

}  // namespace
}  // namespace commtest

// The monitor on real pseudo-terminals through the native backend: the far side plays the
// device, the port is reached as COM7 through a port map.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comm/CommEventThread.h"
#include "comm/CommPort.h"
#include "port_map.h"
#include "process_usage.h"
#include "pseudo_terminal.h"
#include "rtl/synchronize.h"
#include "serial/posix_termios.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using corvane_test::WaitUntil;

using corvane_test::OpenDescriptorCount;
using corvane_test::ThreadCount;

// The device side of a pseudo-terminal, mapped as COM7 for the duration of a test.
class MonitorOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    portMap_.Link(7, device_.portPath());
    port_.SetDeviceName("COM7");
  }
  void TearDown() override { port_.Close(); }

  // One opening whose monitor has waited for events: afterwards, what lives once per process
  // and is made at the first wait exists. The wait shows as a descriptor besides the port's;
  // an earlier test in this process may have made it already, hence the bound.
  void WarmUp() {
    const int before = OpenDescriptorCount();
    port_.Open();
    WaitUntil([&] { return OpenDescriptorCount() >= before + 2; }, 1s, rtl::CheckSynchronize);
    port_.Close();
    AwaitMonitorsGone();
  }

  // A monitor whose handler closed its port closes what it still holds (its events) once the
  // handler has returned.
  static void AwaitMonitorsGone() {
    EXPECT_TRUE(corvane_test::AwaitOnlyTheStartingThreads(5s, rtl::CheckSynchronize));
  }

  void DeviceSends(const std::string& bytes) { device_.Write(bytes); }

  static std::chrono::milliseconds TimeToClose(comm::TComm& port) {
    const auto start = std::chrono::steady_clock::now();
    port.Close();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  corvane_test::PortMap portMap_;
  corvane_test::Pty device_;
  comm::TComm port_{nullptr};
};

TEST_F(MonitorOnPty, ReceivedByteReachesOnRxCharOnTheMainThreadWithItsCount) {
  std::vector<std::int32_t> counts;
  bool onMain = true;
  std::string read;
  port_.SetOnRxChar([&](rtl::TObject* sender, std::int32_t count) {
    EXPECT_EQ(sender, &port_);
    counts.push_back(count);
    onMain = onMain && rtl::IsMainThread();
    char buffer[8] = {};
    const std::int32_t n = port_.Read(buffer, count);
    read.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
  });
  port_.Open();
  DeviceSends("#");
  ASSERT_TRUE(WaitUntil([&] { return !counts.empty(); }, 5s, rtl::CheckSynchronize));
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(read, "#");
  EXPECT_TRUE(onMain);
}

TEST_F(MonitorOnPty, DefaultFlowControlLeavesTheDevicesXonXoffAsItFoundIt) {
  // The device side sees the port's settings; a new pseudo-terminal obeys XOFF.
  const auto softwareFlow = [&] {
    termios2 settings{};
    EXPECT_EQ(winapi::posix::ReadSettings(device_.master(), settings), 0);
    return settings.c_iflag & (IXON | IXOFF);
  };
  const int slave = ::open(device_.portPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios2 settings{};
  ASSERT_EQ(winapi::posix::ReadSettings(slave, settings), 0);
  settings.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(winapi::posix::WriteSettings(slave, settings), 0);
  ::close(slave);

  port_.Open();
  EXPECT_EQ(softwareFlow(), static_cast<tcflag_t>(IXON | IXOFF));
  port_.SetFlowControl(comm::fcNone);
  EXPECT_EQ(softwareFlow(), 0u);
  port_.SetFlowControl(comm::fcSoftware);
  EXPECT_EQ(softwareFlow(), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST_F(MonitorOnPty, CloseReturnsPromptlyWithNoTraffic) {
  for (bool withEvents : {true, false}) {
    SCOPED_TRACE(withEvents ? "every event" : "no event (the wait fails at once)");
    if (!withEvents) port_.SetMonitorEvents(comm::TCommEventType{});
    port_.Open();
    const auto before = corvane_test::ProcessCpuTime();
    std::this_thread::sleep_for(150ms);
    EXPECT_LT(corvane_test::ProcessCpuTime() - before, 75ms)
        << "an idle monitor used the processor";
    EXPECT_LT(TimeToClose(port_), 500ms);
    EXPECT_FALSE(port_.IsOpen());
  }
}

TEST_F(MonitorOnPty, BatchWaitingForTheMainThreadIsServedByClose) {
  std::vector<std::int32_t> counts;
  bool openDuringHandler = false;
  port_.SetOnRxChar([&](rtl::TObject*, std::int32_t count) {
    counts.push_back(count);
    openDuringHandler = port_.IsOpen();
  });
  port_.Open();
  DeviceSends("?");
  // Nothing is served meanwhile, as during the detector's busy waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(counts.empty());
  EXPECT_LT(TimeToClose(port_), 500ms);
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(openDuringHandler);
}

TEST_F(MonitorOnPty, BytesReceivedButNotReadBeforeCloseAreGoneAfterTheNextOpen) {
  port_.Open();
  DeviceSends("stale");
  ASSERT_TRUE(WaitUntil([&] { return port_.InputCount() == 5; }, 5s, rtl::CheckSynchronize));
  port_.Close();
  port_.Open();
  EXPECT_EQ(port_.InputCount(), 0);
  // Only what comes after the opening is there.
  DeviceSends("#");
  ASSERT_TRUE(WaitUntil([&] { return port_.InputCount() > 0; }, 5s, rtl::CheckSynchronize));
  char got[8] = {};
  EXPECT_EQ(port_.Read(got, 8), 1);
  EXPECT_EQ(got[0], '#');
}

TEST_F(MonitorOnPty, HandlerThatClosesThePortDoesNotHang) {
  WarmUp();
  int calls = 0;
  port_.SetOnRxChar([&](rtl::TObject*, std::int32_t) {
    ++calls;
    port_.Close();
  });
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();
  port_.Open();
  DeviceSends("#");
  ASSERT_TRUE(WaitUntil([&] { return !port_.IsOpen(); }, 5s, rtl::CheckSynchronize));
  EXPECT_EQ(calls, 1);
  // The monitor of that opening ends and frees itself once the handler has returned.
  EXPECT_TRUE(
      WaitUntil([&] { return OpenDescriptorCount() == descriptors; }, 5s, rtl::CheckSynchronize));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 5s, rtl::CheckSynchronize));
}

TEST_F(MonitorOnPty, OpenCloseCyclesLeaveNoDescriptorOrThreadBehind) {
  WarmUp();
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();
  for (int cycle = 0; cycle < 10000; ++cycle) {
    port_.Open();
    port_.Close();
  }
  AwaitMonitorsGone();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(MonitorOnPty, ReopenRightAfterCloseFindsThePortFreeAndItsMonitorDelivers) {
  // A second pseudo-terminal, mapped as COM8.
  corvane_test::Pty other;
  portMap_.Link(8, other.portPath());

  struct Case {
    const char* next;
    int master;
  };
  for (const Case& c : {Case{"COM7", device_.master()}, Case{"COM8", other.master()}}) {
    SCOPED_TRACE(c.next);
    int received = 0;
    port_.SetOnRxChar([&](rtl::TObject*, std::int32_t count) {
      char byte[16];
      received += port_.Read(byte, std::min<std::int32_t>(count, 16));
    });
    for (int cycle = 0; cycle < 100; ++cycle) {
      port_.SetDeviceName("COM7");
      port_.Open();
      // Idle: its monitor not started yet, or (every other cycle, most likely) asleep in its
      // poll() on the device.
      if (cycle % 2 == 1) std::this_thread::sleep_for(1ms);
      port_.Close();
      port_.SetDeviceName(c.next);
      ASSERT_NO_THROW(port_.Open()) << "cycle " << cycle;
      ASSERT_EQ(::write(c.master, "!", 1), 1);
      ASSERT_TRUE(WaitUntil([&] { return received == cycle + 1; }, 5s, rtl::CheckSynchronize))
          << "cycle " << cycle;
      port_.Close();
    }
  }
}

}  // namespace

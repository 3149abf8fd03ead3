// The monitor on real pseudo-terminals through the native backend: the far side plays the
// device, the port is reached as COM7 through a port map.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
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
#include "rtl/synchronize.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int EntriesIn(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}
int OpenDescriptors() { return EntriesIn("/proc/self/fd"); }
int Threads() { return EntriesIn("/proc/self/task"); }

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return corvane_test::WaitUntil(done, limit, [] { rtl::CheckSynchronize(); });
}

// The device side of a pseudo-terminal, mapped as COM7 for the duration of a test.
class PtyPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const std::string slave = ::ptsname(master_);
    fs::create_symlink(slave, portDir_.path() / "com7");
    ::setenv("COMM_PORT_DIR", portDir_.path().c_str(), 1);
    port_.SetDeviceName("COM7");
  }
  void TearDown() override {
    port_.Close();
    ::unsetenv("COMM_PORT_DIR");
    if (master_ >= 0) ::close(master_);
  }

  // One opening whose monitor has waited for events: afterwards, what lives once per process
  // (the thread kept for the next monitor, and that thread's wake-up descriptor, made when it
  // first waits) exists. The wait shows as a descriptor besides the port's; a thread kept from
  // an earlier test in this process has it already, hence the bound.
  void WarmUp() {
    const int before = OpenDescriptors();
    port_.Open();
    PumpUntil([&] { return OpenDescriptors() >= before + 2; }, 1s);
    port_.Close();
  }

  void DeviceSends(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  static std::chrono::milliseconds TimeToClose(comm::TComm& port) {
    const auto start = std::chrono::steady_clock::now();
    port.Close();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  int master_ = -1;
  corvane_test::TempDir portDir_{"monitor-pty"};
  comm::TComm port_{nullptr};
};

TEST_F(PtyPortTest, ReceivedByteReachesOnRxCharOnTheMainThreadWithItsCount) {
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
  ASSERT_TRUE(PumpUntil([&] { return !counts.empty(); }));
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(read, "#");
  EXPECT_TRUE(onMain);
}

TEST_F(PtyPortTest, DefaultFlowControlLeavesTheDevicesXonXoffAsItFoundIt) {
  // The device side sees the port's settings; a new pseudo-terminal obeys XOFF.
  const auto softwareFlow = [&] {
    termios2 settings{};
    EXPECT_EQ(::ioctl(master_, TCGETS2, &settings), 0);
    return settings.c_iflag & (IXON | IXOFF);
  };
  const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios2 settings{};
  ASSERT_EQ(::ioctl(slave, TCGETS2, &settings), 0);
  settings.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(::ioctl(slave, TCSETS2, &settings), 0);
  ::close(slave);

  port_.Open();
  EXPECT_EQ(softwareFlow(), static_cast<tcflag_t>(IXON | IXOFF));
  port_.SetFlowControl(comm::fcNone);
  EXPECT_EQ(softwareFlow(), 0u);
  port_.SetFlowControl(comm::fcSoftware);
  EXPECT_EQ(softwareFlow(), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST_F(PtyPortTest, CloseReturnsPromptlyWithNoTraffic) {
  for (bool withEvents : {true, false}) {
    SCOPED_TRACE(withEvents ? "every event" : "no event (the wait fails at once)");
    if (!withEvents) port_.SetMonitorEvents(comm::TCommEventType{});
    port_.Open();
    timespec before{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(150ms);
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpuMs = 1000.0 * static_cast<double>(after.tv_sec - before.tv_sec) +
                         static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 75.0) << "an idle monitor used the processor";
    EXPECT_LT(TimeToClose(port_), 500ms);
    EXPECT_FALSE(port_.IsOpen());
  }
}

TEST_F(PtyPortTest, BatchWaitingForTheMainThreadIsServedByClose) {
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

TEST_F(PtyPortTest, BytesReceivedButNotReadBeforeCloseAreGoneAfterTheNextOpen) {
  port_.Open();
  DeviceSends("stale");
  ASSERT_TRUE(PumpUntil([&] { return port_.InputCount() == 5; }));
  port_.Close();
  port_.Open();
  EXPECT_EQ(port_.InputCount(), 0);
  // Only what comes after the opening is there.
  DeviceSends("#");
  ASSERT_TRUE(PumpUntil([&] { return port_.InputCount() > 0; }));
  char got[8] = {};
  EXPECT_EQ(port_.Read(got, 8), 1);
  EXPECT_EQ(got[0], '#');
}

TEST_F(PtyPortTest, HandlerThatClosesThePortDoesNotHang) {
  WarmUp();
  int calls = 0;
  port_.SetOnRxChar([&](rtl::TObject*, std::int32_t) {
    ++calls;
    port_.Close();
  });
  const int descriptors = OpenDescriptors();
  const int threads = Threads();
  port_.Open();
  DeviceSends("#");
  ASSERT_TRUE(PumpUntil([&] { return !port_.IsOpen(); }));
  EXPECT_EQ(calls, 1);
  // The monitor of that opening ends and frees itself once the handler has returned.
  EXPECT_TRUE(PumpUntil([&] { return OpenDescriptors() == descriptors; }));
  EXPECT_TRUE(PumpUntil([&] { return Threads() == threads; }));
}

TEST_F(PtyPortTest, OpenCloseCyclesLeaveNoDescriptorOrThreadBehind) {
  WarmUp();
  const int descriptors = OpenDescriptors();
  const int threads = Threads();
  for (int cycle = 0; cycle < 10000; ++cycle) {
    port_.Open();
    port_.Close();
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Threads(), threads);
}

TEST_F(PtyPortTest, ReopenRightAfterCloseFindsThePortFreeAndItsMonitorDelivers) {
  // A second pseudo-terminal, mapped as COM8.
  const int otherMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(otherMaster, 0);
  ASSERT_EQ(::grantpt(otherMaster), 0);
  ASSERT_EQ(::unlockpt(otherMaster), 0);
  fs::create_symlink(::ptsname(otherMaster), portDir_.path() / "com8");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{otherMaster};

  struct Case {
    const char* next;
    int master;
  };
  for (const Case& c : {Case{"COM7", master_}, Case{"COM8", otherMaster}}) {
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
      // poll() on the device; Close does not wait for it either way.
      if (cycle % 2 == 1) std::this_thread::sleep_for(1ms);
      port_.Close();
      port_.SetDeviceName(c.next);
      ASSERT_NO_THROW(port_.Open()) << "cycle " << cycle;
      ASSERT_EQ(::write(c.master, "!", 1), 1);
      ASSERT_TRUE(PumpUntil([&] { return received == cycle + 1; })) << "cycle " << cycle;
      port_.Close();
    }
  }
}

}  // namespace

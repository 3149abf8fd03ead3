// The component and the detector on an ARM board's UART: the kernel's amba-pl011 driver on the
// PL011 of QEMU's aarch64 virt board (ttyAMA0). The console is a virtio console (hvc0), so the
// PL011 is a free port; ttyS0-ttyS3 are placeholders of the built-in 8250 driver. Skips anywhere
// but in the guest of scripts/qemu/test-arm.sh, which boots it once per role of the UART's far
// end on the host (kernel command line corvane.pl011_role=...):
//   answer  a simulated Corvane (corvane-sim --attach on QEMU's socket)
//   silent  the break helper: it never answers a probe, and answers each "B" with a break
//
// QEMU's PL011 has no modem inputs (CTS, DSR, DCD and RI are always low) and no loopback, so the
// modem-line events cannot be shown here; the uart stage shows them on the 8250.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "line_cases.h"
#include "qemu_guest.h"
#include "rtl/synchronize.h"
#include "serial/posix_termios.h"
#include "serial/serial.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using corvane_test::WaitUntil;
using qemu_guest::ProgramRun;
using qemu_guest::RunCommand;

constexpr const char* kPl011 = "/dev/ttyAMA0";
constexpr auto kGuestLimit = 10s;  // emulated: loose

bool InRole(const std::string& role) {
  if (!qemu_guest::InGuest("CORVANE_PL011_GUEST", "corvane.pl011_guest=1")) return false;
  std::ifstream cmdline("/proc/cmdline");
  const std::string line((std::istreambuf_iterator<char>(cmdline)), {});
  return line.find("corvane.pl011_role=" + role) != std::string::npos;
}

// Every test starts with this: anywhere but in the guest, and with another far end, it skips.
template <const char* Role>
class RoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InRole(Role))
      GTEST_SKIP() << "runs only in the PL011 guest of scripts/qemu/test-arm.sh, role " << Role;
    // As a user on a board runs it: COM names are the system's own ports.
    ::unsetenv("COMM_PORT_DIR");
  }
  static ProgramRun Detect(const std::string& arguments) {
    const char* program = std::getenv("CORVANE_DETECT");
    return RunCommand(std::string(program != nullptr ? program : "corvane-detect") + " " +
                      arguments + " 2>&1");
  }
};

constexpr char kAnswer[] = "answer";
constexpr char kSilent[] = "silent";
using AnswerTest = RoleTest<kAnswer>;
using SilentTest = RoleTest<kSilent>;

// The component with its device handle in reach of the test.
class GuestComm : public comm::TComm {
 public:
  GuestComm() : comm::TComm(nullptr) { SetDeviceName(kPl011); }
  using comm::TCustomComm::DeviceHandle;
};

// The driver's own settings, read on a descriptor of the test's own.
termios2 DriverSettings() {
  const int fd = ::open(kPl011, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), kPl011);
  termios2 settings{};
  const int got = ::ioctl(fd, TCGETS2, &settings);
  const int error = errno;
  ::close(fd);
  if (got != 0) throw std::system_error(error, std::generic_category(), "TCGETS2");
  return settings;
}

// ---------------------------------------------------------------------------------------------
// The detector, as a user on a board runs it: no COMM_PORT_DIR, the system's own port order.

TEST_F(AnswerTest, TheDetectorFindsTheCorvaneOnThePl011AsCom1) {
  const ProgramRun run = Detect("");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "Found Corvane at COM1.\n");
  const ProgramRun verbose = Detect("--verbose --port COM1");
  EXPECT_EQ(verbose.output, "COM1: found\nFound Corvane at COM1.\n");
}

TEST_F(AnswerTest, ListNamesThePl011AndNoPlaceholder) {
  const ProgramRun run = Detect("--list");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "COM1   /dev/ttyAMA0\n");
}

TEST_F(SilentTest, ASilentDeviceIsFailed) {
  const ProgramRun run = Detect("");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output, "Failed!\n");
  const ProgramRun verbose = Detect("--verbose --port COM1");
  EXPECT_EQ(verbose.output, "COM1: opened, no answer to \"?\" or \"M\"\nFailed!\n");
}

// ---------------------------------------------------------------------------------------------
// Line settings: the PL011 takes any rate up to its clock's 1.5 M, so every rate of the
// component (128000 and 256000 too, which the 16550 cannot run) and every framing must come back
// from the driver as set.

TEST_F(AnswerTest, EverySettingComesBackFromTheDriver) {
  GuestComm port;
  port.Open();
  for (const corvane_test::LineCase& c : corvane_test::LineCases(comm::cbr256000)) {
    SCOPED_TRACE(corvane_test::Describe(c));
    ASSERT_NO_THROW(corvane_test::Apply(port, c));
    winapi::DCB read{};
    ASSERT_TRUE(winapi::GetCommState(port.DeviceHandle, &read));
    const winapi::DCB driver =
        winapi::posix::BlockFromTermios(DriverSettings(), read, winapi::posix::DriverTraits{});
    const winapi::DCB* const blocks[] = {&read, &driver};
    for (const winapi::DCB* block : blocks) {
      EXPECT_EQ(block->BaudRate, comm::BaudRateValues[c.baud]);
      EXPECT_EQ(block->ByteSize, comm::DatabitsValues[c.data]);
      EXPECT_EQ(block->Parity, static_cast<winapi::BYTE>(c.parity));
      EXPECT_EQ(block->StopBits, static_cast<winapi::BYTE>(c.stop));
      EXPECT_EQ((block->Flags & winapi::dcb::fOutxCtsFlow) != 0, c.flow == comm::fcCTS);
      EXPECT_EQ((block->Flags & winapi::dcb::fOutX) != 0, c.flow == comm::fcSoftware);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The monitor's events the PL011 can raise here: received characters, transmit-empty and break.

class EventLog {
 public:
  explicit EventLog(GuestComm& port) : port_(port) {
    port.SetOnRxChar([this](rtl::TObject*, std::int32_t count) {
      Note();
      counts.push_back(count);
      std::string bytes(static_cast<std::size_t>(count), '\0');
      bytes.resize(static_cast<std::size_t>(port_.Read(bytes.data(), count)));
      received += bytes;
    });
    port.SetOnTxEmpty([this](rtl::TObject*) {
      Note();
      ++txEmpty;
    });
    port.SetOnBreak([this](rtl::TObject*) {
      Note();
      ++breaks;
    });
  }
  std::vector<std::int32_t> counts;
  std::string received;
  int txEmpty = 0;
  int breaks = 0;
  int offMainThread = 0;

 private:
  void Note() {
    if (std::this_thread::get_id() != mainThread_) ++offMainThread;
  }
  GuestComm& port_;
  const std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(AnswerTest, TheAnswerIsAReceivedCharacterAndTheSentProbeTransmitEmpty) {
  GuestComm port;
  EventLog log(port);
  port.SetMonitorEvents({comm::evRxChar, comm::evTxEmpty});
  port.Open();
  ASSERT_EQ(port.Write("?", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return !log.received.empty() && log.txEmpty >= 1; }, kGuestLimit,
                        rtl::CheckSynchronize));
  EXPECT_EQ(log.received, "#");
  EXPECT_EQ(log.counts, std::vector<std::int32_t>{1});
  EXPECT_EQ(log.breaks, 0);
  EXPECT_EQ(log.offMainThread, 0);
}

TEST_F(SilentTest, ABreakOnTheLineIsTheBreakEventOnTheMainThread) {
  GuestComm port;
  EventLog log(port);
  port.SetMonitorEvents({comm::evBreak, comm::evRxChar});
  port.Open();
  ASSERT_EQ(port.Write("B", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return log.breaks >= 1; }, kGuestLimit, rtl::CheckSynchronize))
      << "no break event";
  EXPECT_EQ(log.offMainThread, 0);
}

}  // namespace

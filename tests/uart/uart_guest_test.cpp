// The component on a real UART driver: the kernel's 8250 driving QEMU's 16550A. What a
// pseudo-terminal cannot show: framing a driver keeps, modem lines, break, transmit state, and
// the exclusive open of a real device. Skips outside the guest (see guest.h).
#include <linux/serial.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "guest.h"
#include "line_cases.h"
#include "serial/posix_termios.h"
#include "serial/serial.h"

namespace {

using namespace uart_test;
using comm::TCommEventState;

// The component with the device handle and the block it last wrote in reach of the test.
class GuestComm : public comm::TComm {
 public:
  explicit GuestComm(const char* device) : comm::TComm(nullptr) { SetDeviceName(device); }
  using comm::TCustomComm::DeviceHandle;
  using comm::TCustomComm::LineBlock;
};

// ---------------------------------------------------------------------------------------------
// Line settings: what goes in through SetCommState comes back through GetCommState, and the
// driver itself holds it.

using corvane_test::Apply;
using corvane_test::Describe;
using corvane_test::LineCase;

// Every setting of the component a 16550 can hold: up to the UART's 115200.
std::vector<LineCase> HeldSettings() { return corvane_test::LineCases(comm::cbr115200); }

// The driver's own settings, as a block.
winapi::DCB DriverBlock(const DriverView& view, const winapi::DCB& kept) {
  termios2 settings{};
  if (::ioctl(view.Fd(), TCGETS2, &settings) != 0)
    throw std::system_error(errno, std::generic_category(), "TCGETS2");
  return winapi::posix::BlockFromTermios(settings, kept, winapi::posix::DriverTraits{});
}

class LineSettingsTest : public GuestTest {};

TEST_F(LineSettingsTest, EverySettingA16550HoldsComesBackEqualFromTheDriver) {
  GuestComm port(kLoopPort);
  port.Open();
  const DriverView view(kLoopPort);
  for (const LineCase& c : HeldSettings()) {
    SCOPED_TRACE(Describe(c));
    ASSERT_NO_THROW(Apply(port, c));
    const winapi::DCB& written = port.LineBlock;
    winapi::DCB read{};
    ASSERT_TRUE(winapi::GetCommState(port.DeviceHandle, &read));
    EXPECT_EQ(read.BaudRate, written.BaudRate);
    EXPECT_EQ(read.ByteSize, written.ByteSize);
    EXPECT_EQ(read.Parity, written.Parity);
    EXPECT_EQ(read.StopBits, written.StopBits);
    EXPECT_EQ(read.Flags, written.Flags);
    EXPECT_EQ(read.XonChar, written.XonChar);
    EXPECT_EQ(read.XoffChar, written.XoffChar);
    EXPECT_EQ(read.XonLim, written.XonLim);
    EXPECT_EQ(read.XoffLim, written.XoffLim);
    // Not an echo of what the backend kept: the driver's termios says the same.
    const winapi::DCB driver = DriverBlock(view, written);
    EXPECT_EQ(driver.BaudRate, written.BaudRate);
    EXPECT_EQ(driver.ByteSize, written.ByteSize);
    EXPECT_EQ(driver.Parity, written.Parity);
    EXPECT_EQ(driver.StopBits, written.StopBits);
    EXPECT_EQ(driver.Flags & winapi::dcb::fOutxCtsFlow, written.Flags & winapi::dcb::fOutxCtsFlow);
    EXPECT_EQ(driver.Flags & (winapi::dcb::fOutX | winapi::dcb::fInX),
              written.Flags & (winapi::dcb::fOutX | winapi::dcb::fInX));
  }
}

TEST_F(LineSettingsTest, ARateBeyondTheUartIsTheComponentsErrorAndTheOldRateStays) {
  GuestComm port(kLoopPort);
  port.Open();
  const DriverView view(kLoopPort);
  port.SetBaudRate(comm::cbr57600);
  for (const comm::TBaudRate rate : {comm::cbr128000, comm::cbr256000}) {
    SCOPED_TRACE(comm::BaudRateValues[rate]);
    try {
      port.SetBaudRate(rate);
      ADD_FAILURE() << "the driver cannot run a 16550 at this rate, yet it was accepted";
    } catch (const comm::ECommError& error) {
      EXPECT_EQ(error.ErrorCode, static_cast<std::int32_t>(winapi::ERROR_INVALID_PARAMETER));
      EXPECT_EQ(std::string(error.what()),
                std::string(kLoopPort) + ":Error updating DataControlBlock (Error: 87) ");
    }
    winapi::DCB read{};
    ASSERT_TRUE(winapi::GetCommState(port.DeviceHandle, &read));
    EXPECT_EQ(read.BaudRate, 57600u);
    EXPECT_EQ(DriverBlock(view, read).BaudRate, 57600u);
  }
}

// ---------------------------------------------------------------------------------------------
// The exclusive open of a real device.

class ExclusiveOpenTest : public GuestTest {};

// The open error a separate process gets for a port, as "open error N" from the child case.
int OpenErrorInAnotherProcess(const char* device) {
  char self[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  const ProgramRun run = RunCommand(std::string("CORVANE_UART_CHILD=") + device + " " + self +
                                    " --gtest_filter=UartChild.OpensThePortItIsGiven 2>&1");
  const std::size_t at = run.output.find("open error ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the child said:\n" << run.output;
    return -1;
  }
  return std::atoi(run.output.c_str() + at + 11);
}

TEST_F(ExclusiveOpenTest, ASecondOpeningInThisProcessIsRefusedWithError5) {
  GuestComm first(kLoopPort);
  first.Open();
  GuestComm second(kLoopPort);
  try {
    second.Open();
    ADD_FAILURE() << "opened twice";
  } catch (const comm::ECommError& error) {
    EXPECT_EQ(error.ErrorCode, 5);
  }
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_NO_THROW(second.Open());
}

TEST_F(ExclusiveOpenTest, AnOpeningFromAnotherProcessIsRefusedWithError5) {
  GuestComm first(kLoopPort);
  first.Open();
  EXPECT_EQ(OpenErrorInAnotherProcess(kLoopPort), 5);
  first.Close();
  EXPECT_EQ(OpenErrorInAnotherProcess(kLoopPort), 0);
}

// Run by the test above in a process of its own; skips when run any other way.
TEST(UartChild, OpensThePortItIsGiven) {
  const char* device = std::getenv("CORVANE_UART_CHILD");
  if (device == nullptr || !InGuest())
    GTEST_SKIP() << "the other process of the exclusive-open test; runs only as that";
  comm::TComm port(nullptr);
  port.SetDeviceName(device);
  int error = 0;
  try {
    port.Open();
  } catch (const comm::ECommError& failure) {
    error = failure.ErrorCode;
  }
  std::printf("open error %d\n", error);
}

// ---------------------------------------------------------------------------------------------
// Events, with the 16550 in loopback: its outputs drive its own inputs (DTR -> DSR, RTS -> CTS,
// OUT1 -> RI, OUT2 -> DCD) and what it sends comes back as received.

class LoopbackTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (IsSkipped()) return;
    view_ = std::make_unique<DriverView>(kLoopPort);
    view_->Loopback(true);
    port_.SetOnBreak([this](rtl::TObject*) { Note(comm::evBreak); });
    port_.SetOnCTS([this](rtl::TObject*) { Note(comm::evCTS); });
    port_.SetOnDSR([this](rtl::TObject*) { Note(comm::evDSR); });
    port_.SetOnRing([this](rtl::TObject*) { Note(comm::evRing); });
    port_.SetOnRLSD([this](rtl::TObject*) { Note(comm::evRlsd); });
    port_.SetOnError([this](rtl::TObject*, std::int32_t) { Note(comm::evError); });
    port_.SetOnRxFlag([this](rtl::TObject*) { Note(comm::evRxFlag); });
    port_.SetOnRxChar([this](rtl::TObject*, std::int32_t count) {
      Note(comm::evRxChar);
      rxCounts_.push_back(count);
      std::string bytes(static_cast<std::size_t>(count), '\0');
      bytes.resize(static_cast<std::size_t>(port_.Read(bytes.data(), count)));
      received_ += bytes;
    });
    port_.SetOnTxEmpty([this](rtl::TObject*) {
      Note(comm::evTxEmpty);
      unsentAtTxEmpty_.push_back(view_->OutputQueue());
    });
  }
  void TearDown() override {
    port_.Close();
    if (view_) {
      view_->Loopback(false);
      view_->SetLines(kOut1Line, false);
      view_->SetLines(kOut2Line, true);  // as the driver keeps it: it gates a PC UART's interrupt
    }
  }

  void Note(TCommEventState event) {
    ++events_[event];
    if (std::this_thread::get_id() != mainThread_) ++offMainThread_;
  }
  int Count(TCommEventState event) const {
    const auto found = events_.find(event);
    return found == events_.end() ? 0 : found->second;
  }
  int Total() const {
    int total = 0;
    for (const auto& [event, count] : events_) total += count;
    return total;
  }

  // Opens the port and forgets what its own opening stirred up (DTR and RTS are raised by an
  // open, and in loopback show as DSR and CTS): a few of the monitor's sampling periods.
  void OpenQuietly(comm::TCommEventType events) {
    port_.SetMonitorEvents(events);
    port_.Open();
    WaitOut(200ms, rtl::CheckSynchronize);
    events_.clear();
  }

  GuestComm port_{kLoopPort};
  std::unique_ptr<DriverView> view_;
  const std::thread::id mainThread_ = std::this_thread::get_id();
  std::map<TCommEventState, int> events_;
  int offMainThread_ = 0;
  std::vector<std::int32_t> rxCounts_;
  std::string received_;
  std::vector<int> unsentAtTxEmpty_;
};

struct LineEventCase {
  const char* name;
  int output;
  TCommEventState event;
};

const LineEventCase kLineEvents[] = {
    {"DTR", TIOCM_DTR, comm::evDSR},
    {"RTS", TIOCM_RTS, comm::evCTS},
    {"OUT1", kOut1Line, comm::evRing},
    {"OUT2", kOut2Line, comm::evRlsd},
};

const comm::TCommEventType kLineEventSet{comm::evCTS, comm::evDSR, comm::evRing, comm::evRlsd};

void PrintTo(const LineEventCase& c, std::ostream* os) { *os << c.name; }

class ModemLineTest : public LoopbackTest, public ::testing::WithParamInterface<LineEventCase> {
 protected:
  // Drives the output to the other level and back.
  bool Toggle(int output) {
    const bool was = (view_->Lines() & output) != 0;
    view_->SetLines(output, !was);
    return was;
  }
};

TEST_P(ModemLineTest, EachChangeOfTheOutputIsItsLineEventOnTheMainThread) {
  const LineEventCase& c = GetParam();
  OpenQuietly(kLineEventSet);
  const bool was = Toggle(c.output);
  EXPECT_TRUE(WaitUntil([&] { return Count(c.event) >= 1; }, kGuestLimit, rtl::CheckSynchronize))
      << "no event for the first change";
  view_->SetLines(c.output, was);
  EXPECT_TRUE(WaitUntil([&] { return Count(c.event) >= 2; }, kGuestLimit, rtl::CheckSynchronize))
      << "no event for the change back";
  // Lines that stay still bring nothing more.
  WaitOut(300ms, rtl::CheckSynchronize);
  EXPECT_EQ(Count(c.event), 2);
  EXPECT_EQ(Total(), 2) << "events of lines that did not change";
  EXPECT_EQ(offMainThread_, 0);
}

TEST_P(ModemLineTest, AChangeOfALineNotMonitoredIsNoEvent) {
  const LineEventCase& c = GetParam();
  // Another line's event shows when the monitor has looked past the change.
  const LineEventCase& witness = c.event == comm::evCTS ? kLineEvents[0] : kLineEvents[1];
  OpenQuietly(kLineEventSet - comm::TCommEventType{c.event});
  Toggle(c.output);
  Toggle(witness.output);
  EXPECT_TRUE(
      WaitUntil([&] { return Count(witness.event) >= 1; }, kGuestLimit, rtl::CheckSynchronize));
  EXPECT_EQ(Count(c.event), 0);
  EXPECT_EQ(Total(), Count(witness.event));
}

INSTANTIATE_TEST_SUITE_P(Loopback, ModemLineTest, ::testing::ValuesIn(kLineEvents),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LoopbackTest, AWrittenByteArrivesAsAReceivedCharacterWithItsCount) {
  OpenQuietly({comm::evRxChar});
  ASSERT_EQ(port_.Write("C", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return received_.size() >= 1; }, kGuestLimit, rtl::CheckSynchronize));
  EXPECT_EQ(received_, "C");
  EXPECT_EQ(rxCounts_, std::vector<std::int32_t>{1});
  EXPECT_EQ(offMainThread_, 0);
}

TEST_F(LoopbackTest, TransmitEmptyComesOnceTheBytesHaveLeft) {
  OpenQuietly({comm::evRxChar, comm::evTxEmpty});
  std::string sent;
  for (int i = 0; i < 512; ++i) sent += static_cast<char>('A' + i % 26);
  ASSERT_EQ(port_.Write(sent.data(), static_cast<std::int32_t>(sent.size())),
            static_cast<std::int32_t>(sent.size()));
  ASSERT_TRUE(
      WaitUntil([&] { return received_.size() >= sent.size() && !unsentAtTxEmpty_.empty(); },
                kGuestLimit, rtl::CheckSynchronize));
  EXPECT_EQ(received_, sent);
  for (const int unsent : unsentAtTxEmpty_) EXPECT_EQ(unsent, 0) << "transmit-empty while sending";
  int counted = 0;
  for (const std::int32_t count : rxCounts_) counted += count;
  EXPECT_EQ(counted, static_cast<int>(sent.size()));
  EXPECT_EQ(offMainThread_, 0);
}

// Output held by hardware flow control: CTS low (RTS lowered, in loopback) under CRTSCTS. The
// kernel's own closing delay for unsent output is 30 s.
TEST_F(LoopbackTest, ClosingWithOutputHeldByFlowControlReturnsPromptly) {
  OpenQuietly({comm::evTxEmpty});
  port_.SetFlowControl(comm::fcCTS);
  view_->SetLines(TIOCM_RTS, false);
  // The driver looks at CTS when the settings change (the UART raises no interrupt for it in
  // loopback): another rate makes it see CTS low and hold the output.
  port_.SetBaudRate(comm::cbr19200);
  const std::string held(64, 'h');
  ASSERT_EQ(port_.Write(held.data(), static_cast<std::int32_t>(held.size())), 64);
  WaitOut(200ms, rtl::CheckSynchronize);
  ASSERT_EQ(view_->OutputQueue(), 64) << "flow control did not hold the output back";
  // Only the component's opening may remain, so that its close is the port's last.
  view_->Loopback(false);
  view_.reset();
  const auto start = std::chrono::steady_clock::now();
  port_.Close();
  // Emulated, a prompt close still takes well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------------------------------------
// Break: the host's helper on ttyS3 answers each "B" with a break (QEMU's UART does not loop a
// break back to its own receiver).

class BreakTest : public GuestTest {};

TEST_F(BreakTest, ABreakOnTheLineIsTheBreakEventOnTheMainThread) {
  GuestComm port(kBreakPort);
  int breaks = 0;
  bool offMainThread = false;
  const auto mainThread = std::this_thread::get_id();
  port.SetOnBreak([&](rtl::TObject*) {
    ++breaks;
    offMainThread = offMainThread || std::this_thread::get_id() != mainThread;
  });
  port.SetMonitorEvents({comm::evBreak});
  port.Open();
  ASSERT_EQ(port.Write("B", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return breaks >= 1; }, kGuestLimit, rtl::CheckSynchronize))
      << "no break event";
  EXPECT_FALSE(offMainThread);
}

}  // namespace

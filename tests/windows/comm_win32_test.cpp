// TComm on the real Win32 serial services (serial_native), run under Wine by
// scripts/wine/test-windows.sh. The script maps COM ports of the Wine prefix to pseudo-terminals
// served by corvane-sim and names them here through the environment:
//   CORVANE_TEST_COM_ANSWER    a device answering "#" to "?"
//   CORVANE_TEST_COM_HIGH      the same above COM9 (reached only as \\.\COMn)
//   CORVANE_TEST_COM_SILENT    a device that never answers
//   CORVANE_TEST_COM_FILE      a port name mapped to a regular file
//   CORVANE_TEST_COM_DANGLING  a port name mapped to nothing
//   CORVANE_TEST_COM_UNMAPPED  a port number with no mapping at all
//   CORVANE_TEST_MODEM_LINES   1 when the modem-line shim answers (line events arrive), else 0
//   CORVANE_TEST_WAIT_COUNT_FILE  the shim's count of modem-status reads (see ModemStatusReads);
//                              unset where no shim is loaded (a real UART)
// In the QEMU guest of scripts/qemu/test-wine-guest.sh the ports are the guest's 16550A UARTs on
// the kernel's 8250 driver, and two more roles are named there:
//   CORVANE_TEST_COM_UART      a quiet real UART: line settings a pty drops read back
//   CORVANE_TEST_COM_LOOP      a real UART the script holds in loopback (DTR reads back as DSR,
//                              RTS as CTS, what is sent is received)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "comm/CommPort.h"
#include "process_usage.h"
#include "rtl/synchronize.h"
#include "serial/serial.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(variable) +
                             " is not set: run these tests through scripts/wine/test-windows.sh");
  }
  return value;
}

// "COM" and the number the script chose for that role.
std::string Port(const char* variable) { return "COM" + Environment(variable); }

bool ModemLines() { return Environment("CORVANE_TEST_MODEM_LINES") == "1"; }

constexpr const char* kNoLineEventsOnPty =
    "Wine cannot report line events on a pseudo-terminal: its comm-event wait asks for the "
    "modem lines, which a pty refuses, and fails at once with 995; the run with the modem-line "
    "shim covers this";
constexpr const char* kWaitDoesNotFailHere =
    "the modem-line shim is loaded, so the comm-event wait does not fail at once; the run "
    "without it covers this";

using corvane_test::WaitOut;
using corvane_test::WaitUntil;

// Whether the shim counts the modem-status reads (it is not loaded on a real UART).
bool WaitsCounted() {
  const char* file = std::getenv("CORVANE_TEST_WAIT_COUNT_FILE");
  return file != nullptr && *file != '\0';
}

// How often this process has read a pty's modem status so far: Wine does at the start of
// every comm-event wait (twice for a wait that fails at once), and again and again while one is
// pending. The preloaded shim counts the reads into the file CORVANE_TEST_WAIT_COUNT_FILE names.
int ModemStatusReads() {
  std::ifstream file(Environment("CORVANE_TEST_WAIT_COUNT_FILE"));
  int reads = 0;
  file >> reads;
  return reads;
}

// Polls InputCount as the scan does, without serving anything.
std::int32_t AwaitInput(comm::TComm& port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::int32_t count = port.InputCount();
  while (count <= 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    count = port.InputCount();
  }
  return count;
}

// The device's line settings as the system reports them to a handle of our own, opened after
// the component has let go of the port.
winapi::DCB DeviceState(const std::string& name) {
  const std::string path = "\\\\.\\" + name;
  winapi::HANDLE handle =
      winapi::CreateFileA(path.c_str(), winapi::GENERIC_READ | winapi::GENERIC_WRITE, 0, nullptr,
                          winapi::OPEN_EXISTING, 0, nullptr);
  if (handle == winapi::INVALID_HANDLE_VALUE) {
    throw std::runtime_error(name + " does not open: error " +
                             std::to_string(winapi::GetLastError()));
  }
  winapi::DCB block{};
  block.DCBlength = sizeof block;
  const bool read = winapi::GetCommState(handle, &block) != winapi::FALSE;
  winapi::CloseHandle(handle);
  if (!read) throw std::runtime_error("GetCommState on " + name + " failed");
  return block;
}

// Names a parameterised case after its `name` member.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

// ---------------------------------------------------------------------------------------------
// Open, configure, probe, read, close

struct ProbeCase {
  const char* name;
  const char* role;  // the environment variable naming the port
};

class WinePortProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(WinePortProbe, OpensProbesReadsTheAnswerAndCloses) {
  comm::TComm port(nullptr);
  const std::string name = Port(GetParam().role);
  port.SetDeviceName(name);
  port.SetBaudRate(comm::cbr9600);
  // Several rounds, as the scan repeats them: a byte lost now and then must show here.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    port.Open();
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(port.InputCount(), 0);

    const char probe = '?';
    port.Write(&probe, 1);
    ASSERT_GT(AwaitInput(port, 2000ms), 0) << "no answer from " << name;
    // The scan reads the waiting answer byte and judges it after Close. Windows finishes such
    // a read at once (1); Wine reports it as pending (0) whenever a read interval time-out is
    // set and takes the byte a moment later, so Close must let that read end, not drop it.
    char answer = 0;
    const std::int32_t done = port.Read(&answer, 1);
    EXPECT_TRUE(done == 1 || done == 0) << "Read returned " << done;
    if (done == 1) {
      EXPECT_EQ(answer, '#');
      EXPECT_EQ(port.InputCount(), 0);
    }
    port.Close();
    EXPECT_EQ(answer, '#') << "the waiting byte did not reach the buffer (Read returned " << done
                           << ")";
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.InputCount(), -1);
    char late = 0;
    EXPECT_EQ(port.Write(&probe, 1), 0) << "a closed port must refuse to write";
    EXPECT_EQ(port.Read(&late, 1), 0) << "a closed port must refuse to read";
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, WinePortProbe,
                         ::testing::Values(ProbeCase{"UpToCom9", "CORVANE_TEST_COM_ANSWER"},
                                           ProbeCase{"AboveCom9", "CORVANE_TEST_COM_HIGH"}),
                         CaseName<ProbeCase>);

TEST(WinePortSettings, OpenWritesTheLineSettingsIntoTheDevice) {
  comm::TComm port(nullptr);
  const std::string name = Port("CORVANE_TEST_COM_SILENT");
  port.SetDeviceName(name);
  port.SetBaudRate(comm::cbr9600);
  port.Open();
  port.Close();
  const winapi::DCB block = DeviceState(name);
  EXPECT_EQ(block.BaudRate, 9600u);
  EXPECT_EQ(block.ByteSize, 8);
  EXPECT_EQ(block.StopBits, winapi::ONESTOPBIT);
}

TEST(WinePortSettings, AChangeWhileOpenIsWrittenAtOnce) {
  comm::TComm port(nullptr);
  const std::string name = Port("CORVANE_TEST_COM_SILENT");
  port.SetDeviceName(name);
  port.SetBaudRate(comm::cbr9600);
  port.Open();
  port.SetBaudRate(comm::cbr19200);
  port.SetStopbits(comm::sb20);
  port.Close();
  const winapi::DCB block = DeviceState(name);
  EXPECT_EQ(block.BaudRate, 19200u);
  EXPECT_EQ(block.StopBits, winapi::TWOSTOPBITS);
}

// ---------------------------------------------------------------------------------------------
// Ports that cannot be used

struct RefusalCase {
  const char* name;
  const char* role;
  const char* text;  // the fixed text after "<name>:"
  std::int32_t code;
};

class WinePortRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WinePortRefusal, OpenRaisesAndLeavesThePortClosed) {
  const RefusalCase& c = GetParam();
  comm::TComm port(nullptr);
  const std::string name = Port(c.role);
  port.SetDeviceName(name);
  try {
    port.Open();
    FAIL() << name << " opened";
  } catch (const comm::ECommError& error) {
    EXPECT_EQ(error.Message(), name + ":" + c.text + " (Error: " + std::to_string(c.code) + ") ");
    EXPECT_EQ(error.ErrorCode, c.code);
  }
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.InputCount(), -1);
}

INSTANTIATE_TEST_SUITE_P(Ports, WinePortRefusal,
                         ::testing::Values(RefusalCase{"Unmapped", "CORVANE_TEST_COM_UNMAPPED",
                                                       "Error accessing specified device", 2},
                                           RefusalCase{"MappedToNothing",
                                                       "CORVANE_TEST_COM_DANGLING",
                                                       "Error accessing specified device", 2},
                                           RefusalCase{"RegularFile", "CORVANE_TEST_COM_FILE",
                                                       "Invalid device handle, access denied", -1}),
                         CaseName<RefusalCase>);

TEST(WinePortRefusal, ASecondOpenOfABusyPortIsRefused) {
  comm::TComm first(nullptr);
  const std::string name = Port("CORVANE_TEST_COM_SILENT");
  first.SetDeviceName(name);
  first.Open();
  comm::TComm second(nullptr);
  second.SetDeviceName(name);
  try {
    second.Open();
  } catch (const comm::ECommError& error) {
    // Windows: the port is not shared, so the second opening is denied.
    EXPECT_EQ(error.Message(), name + ":Error accessing specified device (Error: 5) ");
    EXPECT_FALSE(second.IsOpen());
    return;
  }
  second.Close();
  GTEST_SKIP() << "Wine opens a COM port a second time although it is opened without sharing, "
                  "so a busy port cannot be shown here";
}

// ---------------------------------------------------------------------------------------------
// The event monitor on the Windows services

TEST(WineMonitor, OpensAndClosesPromptly) {
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_SILENT"));
  for (int round = 0; round < 10; ++round) {
    const auto start = Clock::now();
    port.Open();
    port.Close();
    // A hang or a wait for a time-out, not speed: an opening takes milliseconds.
    EXPECT_LT(Clock::now() - start, 1000ms) << "round " << round;
  }
}

TEST(WineMonitor, DoesNotSpinWhenTheEventWaitFailsAtOnce) {
  if (ModemLines()) GTEST_SKIP() << kWaitDoesNotFailHere;
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_SILENT"));
  port.Open();
  // The monitor has made its first wait, which failed at once.
  WaitOut(200ms, rtl::CheckSynchronize);
  const int readsBefore = ModemStatusReads();
  const auto cpuBefore = corvane_test::ProcessCpuTime();
  ASSERT_GE(readsBefore, 1) << "the monitor never started a comm-event wait";
  ASSERT_GE(cpuBefore.count(), 0);
  WaitOut(1000ms, rtl::CheckSynchronize);
  const int reads = ModemStatusReads() - readsBefore;
  const auto cpu = corvane_test::ProcessCpuTime() - cpuBefore;
  const auto closing = Clock::now();
  port.Close();
  // A monitor that retried the failing wait would start hundreds in a second (each fails
  // within milliseconds) or keep a processor busy.
  EXPECT_LE(reads, 2) << "modem-status reads (comm-event waits) in one idle second";
  EXPECT_LT(cpu, 500ms) << "processor time in one idle second";
  EXPECT_LT(Clock::now() - closing, 1000ms);
}

TEST(WineMonitor, CloseEndsThePendingEventWait) {
  if (!ModemLines()) GTEST_SKIP() << kNoLineEventsOnPty;
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_SILENT"));
  int emptied = 0;
  port.SetOnTxEmpty([&](rtl::TObject*) { ++emptied; });
  const int readsBefore = WaitsCounted() ? ModemStatusReads() : 0;
  port.Open();
  // A byte sent and its transmit-empty delivered: the monitor's waits end with events, and
  // the one it starts next stays pending, as the line stays quiet, until Close comes.
  const char byte = 'x';
  port.Write(&byte, 1);
  ASSERT_TRUE(WaitUntil([&] { return emptied > 0; }, 2000ms, rtl::CheckSynchronize))
      << "no OnTxEmpty within 2 s: the monitor's waits do not work";
  WaitOut(200ms, rtl::CheckSynchronize);
  if (WaitsCounted()) {
    ASSERT_GT(ModemStatusReads(), readsBefore) << "the monitor never started a comm-event wait";
  }
  const auto closing = Clock::now();
  port.Close();
  EXPECT_LT(Clock::now() - closing, 1000ms);
  EXPECT_FALSE(port.IsOpen());
}

TEST(WineMonitor, ReceivedBytesReachOnRxCharOnTheMainThread) {
  if (!ModemLines()) GTEST_SKIP() << kNoLineEventsOnPty;
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_ANSWER"));
  std::int32_t count = 0;
  bool onMainThread = false;
  rtl::TObject* sender = nullptr;
  port.SetOnRxChar([&](rtl::TObject* from, std::int32_t waiting) {
    count = waiting;
    sender = from;
    onMainThread = rtl::IsMainThread();
  });
  port.Open();
  const char probe = '?';
  port.Write(&probe, 1);
  ASSERT_TRUE(WaitUntil([&] { return count > 0; }, 2000ms, rtl::CheckSynchronize))
      << "no OnRxChar within 2 s";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sender, &port);
  EXPECT_TRUE(onMainThread);
  char answer = 0;
  const std::int32_t done = port.Read(&answer, 1);
  port.Close();
  EXPECT_EQ(answer, '#') << "Read returned " << done;
}

TEST(WineMonitor, AnEmptiedTransmitQueueReachesOnTxEmpty) {
  if (!ModemLines()) GTEST_SKIP() << kNoLineEventsOnPty;
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_SILENT"));
  int calls = 0;
  port.SetOnTxEmpty([&](rtl::TObject*) { ++calls; });
  port.Open();
  const char byte = 'x';
  port.Write(&byte, 1);
  EXPECT_TRUE(WaitUntil([&] { return calls > 0; }, 2000ms, rtl::CheckSynchronize))
      << "no OnTxEmpty within 2 s";
  port.Close();
}

// ---------------------------------------------------------------------------------------------
// On a real UART (the QEMU guest): what a pty cannot show

constexpr const char* kNoRealUart =
    "needs a real UART (the QEMU guest of scripts/qemu/test-wine-guest.sh): a pty keeps no byte "
    "size below 8, no parity and no modem lines";

bool HasRole(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

struct LineCase {
  const char* name;
  comm::TBaudRate rate;
  comm::TDatabits bits;
  comm::TParity parity;
  comm::TStopbits stops;
  winapi::DWORD wantRate;
  winapi::BYTE wantBits;
  winapi::BYTE wantParity;
  winapi::BYTE wantStops;
};

class WineUartSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(WineUartSettings, OpenWritesWhatTheDriverReadsBack) {
  if (!HasRole("CORVANE_TEST_COM_UART")) GTEST_SKIP() << kNoRealUart;
  const LineCase& c = GetParam();
  comm::TComm port(nullptr);
  const std::string name = Port("CORVANE_TEST_COM_UART");
  port.SetDeviceName(name);
  port.SetBaudRate(c.rate);
  port.SetDatabits(c.bits);
  port.SetParity(c.parity);
  port.SetStopbits(c.stops);
  port.Open();
  port.Close();
  const winapi::DCB block = DeviceState(name);
  EXPECT_EQ(block.BaudRate, c.wantRate);
  EXPECT_EQ(block.ByteSize, c.wantBits);
  EXPECT_EQ(block.Parity, c.wantParity);
  EXPECT_EQ(block.StopBits, c.wantStops);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WineUartSettings,
    ::testing::Values(LineCase{"Rate9600Bits8None1", comm::cbr9600, comm::da8, comm::paNone,
                               comm::sb10, 9600, 8, winapi::NOPARITY, winapi::ONESTOPBIT},
                      LineCase{"Rate19200Bits7Even1", comm::cbr19200, comm::da7, comm::paEven,
                               comm::sb10, 19200, 7, winapi::EVENPARITY, winapi::ONESTOPBIT},
                      LineCase{"Rate2400Bits7Odd2", comm::cbr2400, comm::da7, comm::paOdd,
                               comm::sb20, 2400, 7, winapi::ODDPARITY, winapi::TWOSTOPBITS},
                      LineCase{"Rate4800Bits6None2", comm::cbr4800, comm::da6, comm::paNone,
                               comm::sb20, 4800, 6, winapi::NOPARITY, winapi::TWOSTOPBITS}),
    CaseName<LineCase>);

// Two system services the component does not use, declared as the system exports them: the
// test drives the modem outputs itself and reads the inputs back.
extern "C" __declspec(dllimport) winapi::BOOL
    __stdcall EscapeCommFunction(winapi::HANDLE file, winapi::DWORD function);
extern "C" __declspec(dllimport) winapi::BOOL
    __stdcall GetCommModemStatus(winapi::HANDLE file, winapi::DWORD* status);
constexpr winapi::DWORD kSetRts = 3, kClearRts = 4, kSetDtr = 5, kClearDtr = 6;
constexpr winapi::DWORD kCtsOn = 0x10, kDsrOn = 0x20;

// The component with its device handle in reach of the test.
class HandleComm : public comm::TComm {
 public:
  using comm::TComm::TComm;
  winapi::HANDLE Handle() const { return DeviceHandle; }
};

struct ModemLineCase {
  const char* name;
  winapi::DWORD lower;  // the output switched off, then on again
  winapi::DWORD raise;
  winapi::DWORD input;  // the modem-status bit that follows it in loopback
  bool cts;             // the handler that must be called: OnCTS, else OnDSR
};

class WineUartLoop : public ::testing::TestWithParam<ModemLineCase> {};

// Each change of an output is a change of its input in loopback: the monitor reports it, and the
// component calls the handler on the main thread, once per change and for that line only.
// Wine takes the lines' state when a comm-event wait begins and reports what differs from it
// (it samples them every few milliseconds while the wait is pending), so a change made between
// one wait's end and the next one's start is lost there. Each change is therefore made once the
// monitor is back in its wait: a pause after each event, loose enough for 32-bit Wine under
// emulation.
TEST_P(WineUartLoop, AModemLineChangeReachesItsHandlerOnTheMainThread) {
  if (!HasRole("CORVANE_TEST_COM_LOOP")) GTEST_SKIP() << kNoRealUart;
  const ModemLineCase& c = GetParam();
  HandleComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_LOOP"));
  int wanted = 0, other = 0;
  bool onMainThread = true;
  auto count = [&](bool isCts) {
    (isCts == c.cts ? wanted : other) += 1;
    onMainThread = onMainThread && rtl::IsMainThread();
  };
  port.SetOnCTS([&](rtl::TObject*) { count(true); });
  port.SetOnDSR([&](rtl::TObject*) { count(false); });
  port.Open();
  WaitOut(500ms, rtl::CheckSynchronize);  // whatever the opening itself changed
  winapi::DWORD status = 0;
  ASSERT_NE(GetCommModemStatus(port.Handle(), &status), 0);
  ASSERT_NE(status & c.input, 0u) << "the line is not raised after the opening: status 0x"
                                  << std::hex << status;
  wanted = other = 0;
  for (int change = 1; change <= 6; ++change) {
    const bool down = change % 2 == 1;
    SCOPED_TRACE(std::string("change ") + std::to_string(change) + (down ? " (down)" : " (up)"));
    ASSERT_NE(EscapeCommFunction(port.Handle(), down ? c.lower : c.raise), 0);
    ASSERT_NE(GetCommModemStatus(port.Handle(), &status), 0);
    EXPECT_EQ((status & c.input) == 0, down) << "loopback: the input did not follow its output";
    EXPECT_TRUE(WaitUntil([&] { return wanted >= change; }, 3000ms, rtl::CheckSynchronize))
        << "no event for the change";
    WaitOut(300ms, rtl::CheckSynchronize);
  }
  port.Close();
  EXPECT_EQ(wanted, 6) << "one event per change";
  EXPECT_EQ(other, 0) << "an event of the other line, which did not change";
  EXPECT_TRUE(onMainThread);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WineUartLoop,
    ::testing::Values(ModemLineCase{"RtsAsCts", kClearRts, kSetRts, kCtsOn, true},
                      ModemLineCase{"DtrAsDsr", kClearDtr, kSetDtr, kDsrOn, false}),
    CaseName<ModemLineCase>);

// In loopback what is sent comes back: the count OnRxChar gets is what the receive queue holds.
TEST(WineUartLoopEcho, SentBytesComeBackThroughOnRxCharWithTheirCount) {
  if (!HasRole("CORVANE_TEST_COM_LOOP")) GTEST_SKIP() << kNoRealUart;
  comm::TComm port(nullptr);
  port.SetDeviceName(Port("CORVANE_TEST_COM_LOOP"));
  std::int32_t seen = 0;
  bool onMainThread = true;
  port.SetOnRxChar([&](rtl::TObject*, std::int32_t waiting) {
    seen = waiting;
    onMainThread = onMainThread && rtl::IsMainThread();
  });
  port.Open();
  const char text[] = "CORVANE";
  port.Write(text, 7);
  // The count is what the receive queue holds when the event is handled: it reaches 7 once
  // the last byte is back (each arrival brings a new event).
  EXPECT_TRUE(WaitUntil([&] { return seen == 7; }, 3000ms, rtl::CheckSynchronize))
      << "the last OnRxChar reported " << seen << " bytes, not 7";
  EXPECT_EQ(port.InputCount(), 7);
  char back[8] = {};
  port.Read(back, 7);
  // A read Wine leaves pending ends by Close, with the bytes in the buffer.
  port.Close();
  EXPECT_STREQ(back, "CORVANE");
  EXPECT_TRUE(onMainThread);
}

}  // namespace

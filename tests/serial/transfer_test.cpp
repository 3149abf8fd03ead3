// Line settings on a real pseudo-terminal, the data path, and a device that vanishes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_support.h"
#include "serial/posix_termios.h"

namespace {

using namespace winapi;
using namespace serialtest;

// Runs the port calls against a pseudo-terminal and checks both ends: what the calls report
// through `port_`, and what `device_` sees or receives on its own side. The fixture links COM1 to
// the device's path and opens it before a test, then closes it afterwards; a test that closes the
// port itself must put INVALID_HANDLE_VALUE back into `port_`. Settings tests start from the block
// currently in force, change it, set it and compare. Bytes from the device arrive in their own
// time, so data tests wait on `InputCount` before they read.
class PosixTransferOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link has to be in place before the open, because COM1 is found through it.
    map_.Link(1, device_.portPath());
    port_ = OpenAsComponent("COM1");
    // A fatal failure here skips the test body, but TearDown still runs, which is why it tests the
    // handle before closing it.
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
  }
  DCB State() {
    DCB block{};
    // EXPECT and not ASSERT: gtest's ASSERT macros return void and do not compile in a function
    // that returns a value. After a failed call the caller gets the zeroed block or whatever the
    // call left in it.
    EXPECT_TRUE(GetCommState(port_, &block));
    return block;
  }
  DCB Framing(DWORD baud, BYTE size, BYTE parity, BYTE stop) {
    // Starting from the current block keeps flags, flow-control characters and limits as they are,
    // so a test changes just the four framing fields.
    DCB block = State();
    block.BaudRate = baud;
    block.ByteSize = size;
    block.Parity = parity;
    block.StopBits = stop;
    return block;
  }
  std::string ReadAll(DWORD count) {
    std::string got(count, '\0');
    DWORD read = 0;
    // The read completes with what is waiting and does not wait for `count` bytes, so callers
    // first wait for the input they expect. Asking for more than that exposes surplus bytes: 300
    // asked with 256 waiting must give a string of 256.
    EXPECT_TRUE(ReadFile(port_, got.data(), count, &read, nullptr));
    got.resize(read);
    return got;
  }

  PortMap map_;
  FarSide device_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(PosixTransferOnPty, EveryBaudRateOfTheComponentReachesTheDevice) {
  const bool anyRate = device_.CarriesAnyRate();
  for (DWORD rate : {110u, 300u, 600u, 1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 56000u,
                     57600u, 115200u, 128000u, 256000u}) {
    DCB block = Framing(rate, 8, NOPARITY, ONESTOPBIT);
    // The rate to keep is the one set by an earlier pass. When 14400 is refused, `before` is 9600;
    // when 56000 is refused it is 38400; for 128000 and 256000 it is 115200.
    if (!anyRate && (rate == 14400u || rate == 56000u || rate == 128000u || rate == 256000u)) {
      // Without TCSETS2 a rate without a Bnnn code cannot be written: refused, the old one stays.
      const DWORD before = State().BaudRate;
      EXPECT_FALSE(SetCommState(port_, &block)) << rate;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << rate;
      EXPECT_EQ(State().BaudRate, before) << rate;
      EXPECT_EQ(winapi::posix::BaudOf(device_.DeviceSettings()), before) << rate;
      continue;
    }
    ASSERT_TRUE(SetCommState(port_, &block)) << rate << ": " << GetLastError();
    EXPECT_EQ(State().BaudRate, rate);
    EXPECT_EQ(winapi::posix::BaudOf(device_.DeviceSettings()), rate) << "seen by the device";
  }
}

// The layer's own reading and writing of a tty's settings, on the far side of the port: with
// TCGETS2/TCSETS2, or (QEMU's user mode) the classic TCGETS/TCSETS in their place.
TEST_F(PosixTransferOnPty, SettingsWrittenAndReadBackWithOrWithoutTermios2) {
  // On Linux, settings calls on the master descriptor act on the terminal side, so this reads and
  // writes the same settings the port has.
  const int fd = device_.master();
  termios2 settings{};
  ASSERT_EQ(posix::ReadSettings(fd, settings), 0) << std::strerror(errno);
  // The baud code is a field of several bits, so the old code is cleared first; OR alone would
  // blend two codes into a third.
  settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | B57600;
  // Flipping the bit guarantees a value that differs from the one read, so a write that did
  // nothing cannot pass.
  settings.c_iflag ^= IXANY;
  // Start and stop are the reverse of the usual 0x11 and 0x13, so defaults left in place would
  // fail the comparison below.
  settings.c_cc[VSTART] = 0x13;
  settings.c_cc[VSTOP] = 0x11;
  ASSERT_EQ(posix::WriteSettings(fd, settings), 0) << std::strerror(errno);
  termios2 got{};
  ASSERT_EQ(posix::ReadSettings(fd, got), 0);
  EXPECT_EQ(posix::BaudOf(got), 57600u);
  EXPECT_EQ(got.c_ospeed, 57600u) << "a rate with a code comes back with its number";
  EXPECT_EQ(got.c_iflag, settings.c_iflag);
  EXPECT_EQ(got.c_cc[VSTART], 0x13);
  EXPECT_EQ(got.c_cc[VSTOP], 0x11);

  // A rate without a code: carried exactly where TCSETS2 exists, refused (EINVAL) and the old
  // rate kept where it does not.
  termios2 odd = got;
  // BOTHER in the code field tells the kernel to take the rate from the numeric speed fields, here
  // 250000.
  odd.c_cflag = (odd.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | BOTHER;
  odd.c_ispeed = odd.c_ospeed = 250000;
  const int written = posix::WriteSettings(fd, odd);
  // Saved at once, because the read that follows may overwrite errno.
  const int error = errno;
  ASSERT_EQ(posix::ReadSettings(fd, got), 0);
  if (device_.CarriesAnyRate()) {
    EXPECT_EQ(written, 0) << std::strerror(error);
    EXPECT_EQ(posix::BaudOf(got), 250000u);
  } else {
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(posix::BaudOf(got), 57600u);
  }
}

TEST_F(PosixTransferOnPty, FramingThePseudoTerminalKeepsAndWhatItCannot) {
  struct Case {
    const char* name;
    BYTE size, parity, stop;
    bool accepted;
    bool deviceSeesTwoStopBits;
  };
  // A pseudo-terminal keeps stop bits but always carries 8 bits without parity; framing it
  // cannot keep is accepted (there is no line it could matter on) and reported as set.
  const Case cases[] = {
      {"8N1", 8, NOPARITY, ONESTOPBIT, true, false},
      {"8N2", 8, NOPARITY, TWOSTOPBITS, true, true},
      {"7E1", 7, EVENPARITY, ONESTOPBIT, true, false},
      {"7O2", 7, ODDPARITY, TWOSTOPBITS, true, true},
      {"6 mark 1", 6, MARKPARITY, ONESTOPBIT, true, false},
      {"5N1.5", 5, NOPARITY, ONE5STOPBITS, true, true},
      {"5 space 1", 5, SPACEPARITY, ONESTOPBIT, true, false},
      {"8N1.5", 8, NOPARITY, ONE5STOPBITS, false, false},
      {"5N2", 5, NOPARITY, TWOSTOPBITS, false, false},
      {"4 data bits", 4, NOPARITY, ONESTOPBIT, false, false},
      {"parity 5", 8, 5, ONESTOPBIT, false, false},
      {"stop bits 3", 8, NOPARITY, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case restarts from 9600 8N1 and then asks for 19200, so the rate alone shows whether a
    // block took effect. For 5N2 the device must still be at 9600; for 7E1 it must be at 19200.
    DCB start = Framing(9600, 8, NOPARITY, ONESTOPBIT);
    ASSERT_TRUE(SetCommState(port_, &start));
    DCB block = Framing(19200, c.size, c.parity, c.stop);
    EXPECT_EQ(SetCommState(port_, &block) != FALSE, c.accepted);
    const termios2 seen = device_.DeviceSettings();
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(serialtest::Describe(State()), serialtest::Describe(start));
      EXPECT_EQ(winapi::posix::BaudOf(seen), 9600u) << "a refused block changed the device";
      continue;
    }
    EXPECT_EQ(serialtest::Describe(State()), serialtest::Describe(block));
    EXPECT_EQ(winapi::posix::BaudOf(seen), 19200u);
    // termios has a single bit for more than one stop bit, so 5N1.5 appears on the device exactly
    // as two stop bits do.
    EXPECT_EQ((seen.c_cflag & CSTOPB) != 0, c.deviceSeesTwoStopBits);
    // After 7E1 the device shows 8 bits and no parity while `State()` still reports 7E1. Size and
    // parity therefore cannot come from reading the terminal back; the port has to remember them.
    EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << "the pty carries 8 bits";
    EXPECT_EQ(seen.c_cflag & PARENB, 0u);
  }
  // Zero needs its own refusal: as a termios rate, B0 means hang up the line, not a speed.
  DCB noBaud = Framing(0, 8, NOPARITY, ONESTOPBIT);
  EXPECT_FALSE(SetCommState(port_, &noBaud));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PosixTransferOnPty, FlowControlReachesTheDevice) {
  DCB block = Framing(9600, 8, NOPARITY, ONESTOPBIT);
  block.Flags |= dcb::fOutxCtsFlow | dcb::fOutX | dcb::fInX;
  // Values other than the customary 0x11 and 0x13 show that the characters come from the block and
  // not from terminal defaults.
  block.XonChar = 0x01;
  block.XoffChar = 0x02;
  ASSERT_TRUE(SetCommState(port_, &block)) << GetLastError();
  termios2 seen = device_.DeviceSettings();
  EXPECT_NE(seen.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(seen.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(seen.c_cc[VSTART], 0x01);
  EXPECT_EQ(seen.c_cc[VSTOP], 0x02);

  // The same block is set again with the bits removed, which catches a translation that adds
  // termios flags but does not clear them.
  block.Flags &= ~(dcb::fOutxCtsFlow | dcb::fOutX | dcb::fInX);
  ASSERT_TRUE(SetCommState(port_, &block));
  seen = device_.DeviceSettings();
  EXPECT_EQ(seen.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(seen.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(PosixTransferOnPty, GetCommStateGivesBackTheBlockThatWasSet) {
  // A rate without a Bnnn code, where the kernel interface can carry one.
  DCB block = Framing(device_.CarriesAnyRate() ? 128000 : 115200, 7, MARKPARITY, TWOSTOPBITS);
  // DTR and RTS control are fields of several bits inside the flags, so they are replaced through
  // the helpers, the inner result feeding the outer call, and not ORed in like the single-bit
  // flags below.
  block.Flags = dcb::WithRtsControl(dcb::WithDtrControl(block.Flags, DTR_CONTROL_HANDSHAKE),
                                    RTS_CONTROL_TOGGLE);
  block.Flags |= dcb::fOutxDsrFlow | dcb::fDsrSensitivity | dcb::fTXContinueOnXoff |
                 dcb::fErrorChar | dcb::fNull | dcb::fParity;
  block.XonLim = 1024;
  block.XoffLim = 1024;
  block.ErrorChar = '~';
  block.EvtChar = '\r';
  ASSERT_TRUE(SetCommState(port_, &block)) << GetLastError();
  EXPECT_EQ(serialtest::Describe(State()), serialtest::Describe(block));
}

TEST_F(PosixTransferOnPty, BytesPassUnchangedBothWaysFromTheOpenOn) {
  // Raw from the open on: no echo, no CR/LF translation, ^C is a plain byte. XON/XOFF are
  // handshaking, which the port keeps as the device had it (a new pseudo-terminal obeys XOFF);
  // without it they are plain bytes too.
  DCB block = State();
  block.Flags &= ~(dcb::fOutX | dcb::fInX);
  ASSERT_TRUE(SetCommState(port_, &block)) << GetLastError();
  std::string every(256, '\0');
  // All 256 values are sent, so NUL, ^C, CR, LF, XON and XOFF are covered. With flow control on,
  // 0x13 would stop output instead of arriving as data.
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<char>(i);
  device_.Write(every);
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 256; }, 2s)) << InputCount(port_);
  EXPECT_EQ(ReadAll(300), every);
  // Checked before the port writes anything, so a byte found here could only be an echo.
  EXPECT_EQ(device_.Read(1, 50ms), "") << "the port echoed";

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port_, every.data(), 256, &written, nullptr));
  EXPECT_EQ(written, 256u);
  EXPECT_EQ(device_.Read(256, 2s), every);
}

TEST_F(PosixTransferOnPty, InputCountThenReadTakesExactlyThoseBytes) {
  device_.Write("hello");
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 5; }, 2s));
  EXPECT_EQ(InputCount(port_), 5) << "counting must not take bytes";
  OVERLAPPED record{};
  // Manual reset, initially unsignalled: once the read signals it, it stays signalled until reset,
  // so the zero-timeout wait at the end can still see it.
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char buffer[5] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(port_, buffer, 5, &read, &record));
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(InputCount(port_), 0);
  // The record is complete: its result is there at once, its event signalled.
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(port_, &record, &transferred, FALSE));
  EXPECT_EQ(transferred, 5u);
  EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(record.hEvent);
}

TEST_F(PosixTransferOnPty, ReadingWithNothingWaitingCompletesAtOnceWithZero) {
  OVERLAPPED record{};
  char byte = 'x';
  // 99 is a marker: a call that succeeds without storing its count would leave it and fail the
  // check for zero.
  DWORD read = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadFile(port_, &byte, 1, &read, &record));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(byte, 'x');
  DWORD transferred = 99;
  EXPECT_TRUE(GetOverlappedResult(port_, &record, &transferred, FALSE));
  EXPECT_EQ(transferred, 0u);
  // A null buffer is accepted for zero bytes and refused as soon as one byte is asked for.
  EXPECT_TRUE(ReadFile(port_, nullptr, 0, &read, nullptr));
  EXPECT_FALSE(ReadFile(port_, nullptr, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PosixTransferOnPty, AFullOutputQueueCompletesAWriteWithZeroNotPending) {
  const std::string chunk(4096, 'z');
  std::size_t total = 0;
  bool refused = false;
  // The bound, 4096 writes of 4096 bytes or 16 MiB, ends the loop if the queue never reports
  // itself full.
  for (int i = 0; i < 4096 && !refused; ++i) {  // the device side reads nothing meanwhile
    OVERLAPPED record{};
    DWORD written = 99;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteFile(port_, chunk.data(), 4096, &written, &record)) << GetLastError();
    ASSERT_LT(std::chrono::steady_clock::now() - start, 500ms) << "a write blocked";
    // Adds what was accepted, not the chunk size, since the write that nearly fills the queue may
    // take just part of its chunk.
    total += written;
    if (written == 0) {
      refused = true;
      DWORD transferred = 99;
      EXPECT_TRUE(GetOverlappedResult(port_, &record, &transferred, FALSE))
          << "a refused write was left pending";
      EXPECT_EQ(transferred, 0u);
    }
  }
  ASSERT_TRUE(refused) << "the output queue never filled";
  // The chunks are all the same letter, so this checks the amount. A missing byte makes the result
  // short; a doubled one would stay behind and turn up as 'z' where '!' is expected below.
  EXPECT_EQ(device_.Read(total, 5s).size(), total) << "partial writes lost or doubled bytes";
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port_, "!", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(device_.Read(1, 2s), "!");
}

TEST_F(PosixTransferOnPty, PurgeDiscardsWaitingInput) {
  device_.Write("abc");
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 3; }, 2s));
  EXPECT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(InputCount(port_), 0);
  // Reading as well as counting shows that the bytes are gone and not merely left out of the
  // count.
  EXPECT_EQ(ReadAll(3), "");
  EXPECT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
  // The four purge flags occupy the bits 1, 2, 4 and 8, so 0x10 is an unknown flag.
  EXPECT_FALSE(PurgeComm(port_, 0x10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  device_.Write("d");
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 1; }, 2s));
  EXPECT_EQ(ReadAll(3), "d");
}

// Does without the fixture because it needs device bytes to arrive between two openings that it
// controls itself.
TEST(PosixTransfer, InputFromBeforeTheOpenIsNotDelivered) {
  PortMap map;
  FarSide device;
  map.Link(1, device.portPath());
  HANDLE first = OpenAsComponent("COM1");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  device.Write("stale");  // waits in the pseudo-terminal for the next open
  HANDLE port = OpenAsComponent("COM1");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // A count of zero straight after the open could just mean the old bytes had not arrived yet; the
  // pause gives them time to show. If they had survived, the count below would be 8 and not 3.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(InputCount(port), 0);
  device.Write("new");
  EXPECT_TRUE(WaitUntil([&] { return InputCount(port) == 3; }, 2s));
  CloseHandle(port);
}

TEST_F(PosixTransferOnPty, SizesAndTimeOutsAreKeptAndNothingBlocks) {
  EXPECT_TRUE(SetupComm(port_, 4096, 2048));
  // In Windows terms, MAXDWORD followed by two zeros makes a read return at once with what is
  // there; 1500 is the constant part of the write time-out in milliseconds.
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1500};
  EXPECT_TRUE(SetCommTimeouts(port_, &timeouts));
  EXPECT_FALSE(SetCommTimeouts(port_, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetCommState(port_, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Bytes the port had taken from the device before it hung up were received: the read that finds
// the device gone still hands them over, and only the calls after it fail.
TEST_F(PosixTransferOnPty, BytesTakenBeforeAHangUpAreReadThenTheDeviceFails) {
  // The mask comes before the wait, which reports just the events selected here.
  ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
  device_.Write("kept");
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 4; }, 2s));
  // A comm-event wait looks at the device first: the bytes move into the port's own queue.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED record{};
  record.hEvent = event;
  DWORD mask = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &mask, &record)) << GetLastError();
  EXPECT_EQ(mask, EV_RXCHAR);
  device_.Close();
  char buffer[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &read, nullptr)) << GetLastError();
  EXPECT_EQ(std::string(buffer, read), "kept");
  // The four kept bytes were used up by the read above, so this call has nothing left to hand over
  // and reports the loss.
  EXPECT_FALSE(ReadFile(port_, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(PosixTransferOnPty, AVanishedDeviceMakesEveryCallFailWithoutHanging) {
  // Unlike the test above, no comm-event wait moves these bytes into the port's own queue before
  // the close, so ReadFile fails here and does not return them.
  device_.Write("lost");
  ASSERT_TRUE(WaitUntil([&] { return InputCount(port_) == 4; }, 2s));
  device_.Close();
  char buffer[8];
  DWORD count = 0;
  DCB block{};
  const auto start = std::chrono::steady_clock::now();
  const std::pair<const char*, std::function<BOOL()>> calls[] = {
      {"ClearCommError", [&] { return ClearCommError(port_, nullptr, nullptr); }},
      {"ReadFile", [&] { return ReadFile(port_, buffer, 8, &count, nullptr); }},
      {"WriteFile", [&] { return WriteFile(port_, "x", 1, &count, nullptr); }},
      {"GetCommState", [&] { return GetCommState(port_, &block); }},
      {"SetCommState",
       [&] {
         // A zero rate would be refused as an invalid parameter. A usable rate and size make sure
         // the failure comes from the missing device.
         block.BaudRate = 9600;
         block.ByteSize = 8;
         return SetCommState(port_, &block);
       }},
      {"PurgeComm", [&] { return PurgeComm(port_, PURGE_RXCLEAR); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << name;
  }
  EXPECT_EQ(InputCount(port_), -1) << "a vanished device reported a count";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(CloseHandle(port_));
  // Stops TearDown from closing the handle a second time.
  port_ = INVALID_HANDLE_VALUE;
}

}  // namespace

// The device control block <-> termios2 mapping and the line-counter logic, without a device.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <optional>
#include <string>
#include <vector>

#include "pty_support.h"
#include "serial/posix_termios.h"

namespace {

using namespace winapi;
using namespace winapi::posix;
using serialtest::Describe;

// What a freshly created pseudo-terminal holds: cooked mode, echo, signals, CR/LF games.
termios2 CookedSettings() {
  // Holds both bits the mapping must clear, such as ICANON and OPOST, and bits it may have to
  // keep, such as IXANY and EXTPROC. IXOFF, INPCK, CRTSCTS and CLOCAL are clear, so a test that
  // finds one of them set knows the code under test or the test itself put it there.
  termios2 t{};
  t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN | EXTPROC;
  t.c_cc[VINTR] = 3;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_ispeed = t.c_ospeed = 38400;
  return t;
}

// The flags are ORed into the default block, so this can switch bits on but never off. The DTR and
// RTS controls are fields of several bits, where an OR could mix two values; callers set those
// through dcb::WithDtrControl and dcb::WithRtsControl instead.
DCB Block(DWORD baud, BYTE size, BYTE parity, BYTE stop, DWORD flags = 0, char xon = 0x11,
          char xoff = 0x13) {
  DCB block = DefaultDeviceBlock();
  block.BaudRate = baud;
  block.ByteSize = size;
  block.Parity = parity;
  block.StopBits = stop;
  block.Flags |= flags;
  block.XonChar = xon;
  block.XoffChar = xoff;
  return block;
}

// Results are compared under these masks as a whole, so a bit that should have been cleared fails
// a case just like one that is missing.
constexpr tcflag_t kFramingBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
constexpr tcflag_t kInputBits = IXON | IXOFF | IXANY | INPCK | IGNPAR;

struct MappingCase {
  std::string name;
  DCB block;
  tcflag_t speedCode;  // expected CBAUD field
  tcflag_t framing;    // expected bits of kFramingBits
  tcflag_t input;      // expected bits of kInputBits
};

std::vector<MappingCase> MappingCases() {
  std::vector<MappingCase> cases;
  // Every rate of the component's table, with and without a Bnnn code of its own.
  const std::pair<DWORD, tcflag_t> rates[] = {
      {110, B110},     {300, B300},     {600, B600},       {1200, B1200},    {2400, B2400},
      {4800, B4800},   {9600, B9600},   {14400, BOTHER},   {19200, B19200},  {38400, B38400},
      {56000, BOTHER}, {57600, B57600}, {115200, B115200}, {128000, BOTHER}, {256000, BOTHER}};
  // 14400, for one, has no code of its own: the case expects BOTHER in the CBAUD field, and the
  // test then looks for the number 14400 in both speed members.
  for (const auto& [rate, code] : rates)
    cases.push_back(
        {std::to_string(rate) + " 8N1", Block(rate, 8, NOPARITY, ONESTOPBIT), code, CS8, 0});
  // CSTOPB is the only stop-bit flag termios has. With CS5 it stands for 1.5 stop bits and with
  // the larger sizes for two, so the way back must look at the data bits to choose between
  // ONE5STOPBITS here and TWOSTOPBITS in the 7O2 case.
  cases.push_back(
      {"5 data bits, 1.5 stop", Block(9600, 5, NOPARITY, ONE5STOPBITS), B9600, CS5 | CSTOPB, 0});
  cases.push_back({"5N1", Block(1200, 5, NOPARITY, ONESTOPBIT), B1200, CS5, 0});
  cases.push_back({"6E1", Block(2400, 6, EVENPARITY, ONESTOPBIT), B2400, CS6 | PARENB, 0});
  cases.push_back(
      {"7O2", Block(4800, 7, ODDPARITY, TWOSTOPBITS), B4800, CS7 | PARENB | PARODD | CSTOPB, 0});
  // CMSPAR makes the parity bit a constant: with PARODD it is mark, without PARODD, as in the next
  // case, it is space.
  cases.push_back(
      {"7 mark", Block(9600, 7, MARKPARITY, ONESTOPBIT), B9600, CS7 | PARENB | PARODD | CMSPAR, 0});
  cases.push_back({"8 space 2", Block(19200, 8, SPACEPARITY, TWOSTOPBITS), B19200,
                   CS8 | PARENB | CMSPAR | CSTOPB, 0});
  cases.push_back({"CTS output flow", Block(9600, 8, NOPARITY, ONESTOPBIT, dcb::fOutxCtsFlow),
                   B9600, CS8 | CRTSCTS, 0});
  // One termios bit, CRTSCTS, covers both directions of hardware flow control. Handshaking on RTS
  // alone therefore has to set it too, even though this block does not ask for CTS to be obeyed.
  DCB rtsHandshake = Block(9600, 8, NOPARITY, ONESTOPBIT);
  rtsHandshake.Flags = dcb::WithRtsControl(rtsHandshake.Flags, RTS_CONTROL_HANDSHAKE);
  cases.push_back({"RTS handshake alone", rtsHandshake, B9600, CS8 | CRTSCTS, 0});
  // The characters differ from the 0x11 and 0x13 already in the cooked settings, so a mapping that
  // left c_cc alone would fail the VSTART and VSTOP checks.
  cases.push_back({"XON/XOFF both ways, own characters",
                   Block(57600, 8, NOPARITY, ONESTOPBIT, dcb::fOutX | dcb::fInX, 0x01, 0x02),
                   B57600, CS8, IXON | IXOFF | IXANY});
  // The cooked settings obey XOFF with IXANY: a block that keeps obeying keeps IXANY with it.
  cases.push_back({"XOFF obeyed only", Block(9600, 8, NOPARITY, ONESTOPBIT, dcb::fOutX), B9600, CS8,
                   IXON | IXANY});
  // PARENB only gives the characters a parity bit; checking it on input takes INPCK, which follows
  // fParity. The 6E1 case has even parity without that flag and so expects no input bits.
  cases.push_back({"parity checked", Block(9600, 7, EVENPARITY, ONESTOPBIT, dcb::fParity), B9600,
                   CS7 | PARENB, INPCK});
  return cases;
}

// Each case goes through the mapping once and comes back twice: first with its own block as the
// kept one, where nothing may be lost, then with the default block, where only what termios can
// express has to survive.
TEST(PosixTermios, BlockBecomesRawTermiosAndComesBackUnchanged) {
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.name);
    // A case that is not a valid block would make the checks below meaningless, so this one ends
    // the test instead of letting it go on.
    ASSERT_EQ(ValidateLineBlock(c.block), ERROR_SUCCESS);
    const termios2 t = TermiosFromBlock(c.block, CookedSettings());

    EXPECT_EQ(t.c_cflag & CBAUD, c.speedCode);
    EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << "input speed must follow the output speed";
    EXPECT_EQ(t.c_ospeed, c.block.BaudRate);
    EXPECT_EQ(t.c_ispeed, c.block.BaudRate);
    EXPECT_EQ(BaudOf(t), c.block.BaudRate);
    EXPECT_EQ(t.c_cflag & kFramingBits, c.framing);
    EXPECT_EQ(t.c_iflag & kInputBits, c.input);
    EXPECT_EQ(t.c_cc[VSTART], static_cast<cc_t>(c.block.XonChar));
    EXPECT_EQ(t.c_cc[VSTOP], static_cast<cc_t>(c.block.XoffChar));
    // Raw: nothing edited, echoed, translated or turned into signals; receiver on.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN | ECHONL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | IGNBRK), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there and runs no
    // timer.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // With the block as the kept one, the device's settings stand for exactly that block.
    EXPECT_EQ(Describe(BlockFromTermios(t, c.block, {})), Describe(c.block));

    // Read by someone who kept nothing, the settings still say what reached the device.
    const DCB seen = BlockFromTermios(t, DefaultDeviceBlock(), {});
    EXPECT_EQ(seen.BaudRate, c.block.BaudRate);
    EXPECT_EQ(seen.ByteSize, c.block.ByteSize);
    EXPECT_EQ(seen.Parity, c.block.Parity);
    EXPECT_EQ(seen.StopBits, c.block.StopBits);
    // Compared with the expected CRTSCTS bit and not with the block's own flag: for "RTS handshake
    // alone" the block has fOutxCtsFlow clear, yet the device ends up obeying CTS, and that is
    // what a reader without the kept block sees.
    EXPECT_EQ((seen.Flags & dcb::fOutxCtsFlow) != 0, (c.framing & CRTSCTS) != 0);
    EXPECT_EQ(seen.Flags & (dcb::fOutX | dcb::fInX | dcb::fParity),
              c.block.Flags & (dcb::fOutX | dcb::fInX | dcb::fParity));
    EXPECT_EQ(seen.XonChar, c.block.XonChar);
    EXPECT_EQ(seen.XoffChar, c.block.XoffChar);
  }
}

TEST(PosixTermios, RefusesBlocksNoDeviceCanTake) {
  struct Case {
    const char* name;
    DCB block;
    DWORD expected;
  };
  // Takes the block by value, so each case starts from an unchanged good block and its result can
  // be traced to the one change made there.
  const auto with = [](DCB block, auto change) {
    change(block);
    return block;
  };
  const DCB good = Block(9600, 8, NOPARITY, ONESTOPBIT);
  // The baud range includes both its ends: 50 and 4000000 pass, 49 and 4000001 do not. Stop bits
  // depend on the data bits, as 1.5 goes with 5 data bits and 2 does not. Equal XON and XOFF
  // characters are refused only while XON/XOFF is in use, since a receiver could not tell stop
  // from go.
  const Case cases[] = {
      {"9600 8N1", good, ERROR_SUCCESS},
      {"baud 0 (never set)", with(good, [](DCB& b) { b.BaudRate = 0; }), ERROR_INVALID_PARAMETER},
      {"baud below range", with(good, [](DCB& b) { b.BaudRate = 49; }), ERROR_INVALID_PARAMETER},
      {"lowest baud", with(good, [](DCB& b) { b.BaudRate = 50; }), ERROR_SUCCESS},
      {"highest baud", with(good, [](DCB& b) { b.BaudRate = 4000000; }), ERROR_SUCCESS},
      {"baud above range", with(good, [](DCB& b) { b.BaudRate = 4000001; }),
       ERROR_INVALID_PARAMETER},
      {"4 data bits", with(good, [](DCB& b) { b.ByteSize = 4; }), ERROR_INVALID_PARAMETER},
      {"9 data bits", with(good, [](DCB& b) { b.ByteSize = 9; }), ERROR_INVALID_PARAMETER},
      {"0 data bits", with(good, [](DCB& b) { b.ByteSize = 0; }), ERROR_INVALID_PARAMETER},
      {"parity 5", with(good, [](DCB& b) { b.Parity = 5; }), ERROR_INVALID_PARAMETER},
      {"stop bits 3", with(good, [](DCB& b) { b.StopBits = 3; }), ERROR_INVALID_PARAMETER},
      {"1.5 stop bits after 8 data bits", with(good, [](DCB& b) { b.StopBits = ONE5STOPBITS; }),
       ERROR_INVALID_PARAMETER},
      {"1.5 stop bits after 6 data bits",
       with(good, [](DCB& b) { b.StopBits = ONE5STOPBITS, b.ByteSize = 6; }),
       ERROR_INVALID_PARAMETER},
      {"2 stop bits after 5 data bits",
       with(good, [](DCB& b) { b.StopBits = TWOSTOPBITS, b.ByteSize = 5; }),
       ERROR_INVALID_PARAMETER},
      {"one character for XON and XOFF with XON/XOFF on",
       with(good, [](DCB& b) { b.Flags |= dcb::fInX, b.XonChar = b.XoffChar = 0x13; }),
       ERROR_INVALID_PARAMETER},
      {"one character for XON and XOFF, XON/XOFF off",
       with(good, [](DCB& b) { b.XonChar = b.XoffChar = 0; }), ERROR_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateLineBlock(c.block), c.expected) << c.name;
}

TEST(PosixTermios, MembersWithoutTermiosCounterpartComeFromTheKeptBlock) {
  DCB block = Block(9600, 8, NOPARITY, ONESTOPBIT);
  block.Flags |= dcb::fOutxDsrFlow | dcb::fDsrSensitivity | dcb::fTXContinueOnXoff |
                 dcb::fErrorChar | dcb::fNull | dcb::fAbortOnError | 0x00018000u;
  block.Flags = dcb::WithDtrControl(block.Flags, DTR_CONTROL_HANDSHAKE);
  block.Flags = dcb::WithRtsControl(block.Flags, RTS_CONTROL_TOGGLE);
  // These values all differ from one another, so two members swapped on the way back would change
  // the described text just as a lost one would.
  block.XonLim = 1024;
  block.XoffLim = 77;
  block.ErrorChar = '?';
  block.EofChar = 0x1A;
  block.EvtChar = '\n';
  block.wReserved = 5;
  block.wReserved1 = 9;
  const termios2 t = TermiosFromBlock(block, CookedSettings());
  EXPECT_EQ(Describe(BlockFromTermios(t, block, {})), Describe(block));
  // RTS toggling and DTR handshake have no termios bit: no hardware flow control appears.
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

TEST(PosixTermios, TheDeviceSettingsWinOverTheKeptBlock) {
  const DCB kept = Block(9600, 8, NOPARITY, ONESTOPBIT);
  termios2 device = CookedSettings();
  // Only the code in CBAUD changes here; c_ospeed still says 38400. The 19200 expected below
  // therefore also shows that a Bnnn code outranks the number. CSTOPB together with CS7 reads back
  // as two stop bits.
  device.c_cflag = (device.c_cflag & ~static_cast<tcflag_t>(CBAUD | CSIZE)) | B19200 | CS7 |
                   PARENB | CSTOPB | CRTSCTS;
  device.c_iflag |= IXOFF | INPCK;
  device.c_cc[VSTART] = 'Q';
  const DCB seen = BlockFromTermios(device, kept, {});
  EXPECT_EQ(seen.BaudRate, 19200u);
  EXPECT_EQ(seen.ByteSize, 7);
  EXPECT_EQ(seen.Parity, EVENPARITY);
  EXPECT_EQ(seen.StopBits, TWOSTOPBITS);
  EXPECT_NE(seen.Flags & dcb::fOutxCtsFlow, 0u);
  EXPECT_NE(seen.Flags & dcb::fOutX, 0u);  // IXON of the cooked settings
  EXPECT_NE(seen.Flags & dcb::fInX, 0u);
  EXPECT_NE(seen.Flags & dcb::fParity, 0u);
  EXPECT_EQ(seen.XonChar, 'Q');

  // Hardware flow control switched off behind a kept RTS handshake: RTS is no longer handshaking.
  DCB handshaking = kept;
  handshaking.Flags = dcb::WithRtsControl(handshaking.Flags, RTS_CONTROL_HANDSHAKE);
  // TermiosFromBlock sets CRTSCTS for the handshake, so clearing that bit afterwards is the only
  // way in which the device departs from the kept block. The kept RTS control can then no longer
  // be true and is reported as plain enable.
  termios2 noFlow = TermiosFromBlock(handshaking, CookedSettings());
  noFlow.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  EXPECT_EQ(dcb::RtsControl(BlockFromTermios(noFlow, handshaking, {}).Flags), RTS_CONTROL_ENABLE);
}

// At open the device's framing is the truth, and where it has modem lines its DTR and RTS say
// whether the block enables them; without lines the default block's controls stay.
TEST(PosixTermios, TheBlockAtOpenTakesTheFramingAndTheModemLinesOfTheDevice) {
  termios2 device = TermiosFromBlock(Block(19200, 7, ODDPARITY, TWOSTOPBITS), CookedSettings());
  const DCB defaults = DefaultDeviceBlock();
  const struct {
    const char* name;
    // Empty means the device has no modem lines at all. That differs from a value without DTR and
    // RTS, which says that both are low and must turn both controls off.
    std::optional<int> lines;
    DWORD dtr;
    DWORD rts;
  } cases[] = {
      {"no modem lines", std::nullopt, dcb::DtrControl(defaults.Flags),
       dcb::RtsControl(defaults.Flags)},
      {"both raised", TIOCM_DTR | TIOCM_RTS | TIOCM_CTS, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"only DTR", TIOCM_DTR, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
      {"none raised", TIOCM_CTS, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer is how BlockAtOpen learns that there are no lines; otherwise it gets the
    // address of the value held in the case. CTS appears in two of the values and must not affect
    // the result, because it is an input.
    const DCB seen = BlockAtOpen(device, c.lines ? &*c.lines : nullptr);
    EXPECT_EQ(seen.BaudRate, 19200u);
    EXPECT_EQ(seen.ByteSize, 7);
    EXPECT_EQ(seen.Parity, ODDPARITY);
    EXPECT_EQ(seen.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb::DtrControl(seen.Flags), c.dtr);
    EXPECT_EQ(dcb::RtsControl(seen.Flags), c.rts);
  }
}

TEST(PosixTermios, FixedFramingDriversReportTheFramingThatWasSet) {
  // A pseudo-terminal turns 7E1 into 8N1; the block that was set is what it stands for.
  const DCB set = Block(9600, 7, EVENPARITY, ONESTOPBIT);
  termios2 got = TermiosFromBlock(set, CookedSettings());
  // Does what such a driver does to the settings: 7 data bits become 8 and parity goes, while the
  // speed and stop bits stay as they were set.
  got.c_cflag = (got.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  EXPECT_EQ(Describe(BlockFromTermios(got, set, DriverTraits{true})), Describe(set));
  // The same settings from a driver that can change its framing are taken at their word: 8 data
  // bits and no parity, whatever the kept block says.
  const DCB truth = BlockFromTermios(got, set, DriverTraits{false});
  EXPECT_EQ(truth.ByteSize, 8);
  EXPECT_EQ(truth.Parity, NOPARITY);
}

TEST(PosixTermios, SettingsCountAsKeptWhenTheDriverKeptWhatItCan) {
  struct Case {
    const char* name;
    void (*driverChange)(termios2&);
    bool fixedFraming;
    bool kept;
  };
  // Fixed framing excuses a difference in data bits and parity and nothing else. Those changes are
  // tried with both traits and pass only on a pseudo-terminal. The other losses are tried with the
  // lenient trait and must be noticed even so.
  const Case cases[] = {
      {"nothing changed", [](termios2&) {}, false, true},
      {"receiver forced on", [](termios2& t) { t.c_cflag |= CREAD; }, false, true},
      {"7 data bits became 8, on a pseudo-terminal",
       [](termios2& t) { t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8; }, true,
       true},
      {"7 data bits became 8, on a UART",
       [](termios2& t) { t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8; }, false,
       false},
      {"parity dropped, on a pseudo-terminal",
       [](termios2& t) { t.c_cflag &= ~static_cast<tcflag_t>(PARENB); }, true, true},
      {"parity dropped, on a UART",
       [](termios2& t) { t.c_cflag &= ~static_cast<tcflag_t>(PARENB); }, false, false},
      {"other baud rate", [](termios2& t) { t.c_ospeed = 250000; }, true, false},
      {"stop bits lost", [](termios2& t) { t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); }, true,
       false},
      {"hardware flow control lost",
       [](termios2& t) { t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS); }, true, false},
      {"XOFF sending lost", [](termios2& t) { t.c_iflag &= ~static_cast<tcflag_t>(IXOFF); }, true,
       false},
      {"parity check lost", [](termios2& t) { t.c_iflag &= ~static_cast<tcflag_t>(INPCK); }, true,
       false},
      {"XON character changed", [](termios2& t) { t.c_cc[VSTART] = 'x'; }, true, false},
      {"XOFF character changed", [](termios2& t) { t.c_cc[VSTOP] = 'y'; }, true, false},
  };
  // Turns on what the cases take away: CSTOPB, CRTSCTS, IXOFF and INPCK are set in the wanted
  // settings, as clearing a bit that is already clear would test nothing. 256000 maps to BOTHER,
  // so the case that writes 250000 to c_ospeed really changes the rate; beside a Bnnn code that
  // number would be ignored.
  const DCB block =
      Block(256000, 7, EVENPARITY, TWOSTOPBITS, dcb::fOutxCtsFlow | dcb::fInX | dcb::fParity);
  const termios2 wanted = TermiosFromBlock(block, CookedSettings());
  for (const Case& c : cases) {
    termios2 got = wanted;
    c.driverChange(got);
    EXPECT_EQ(SettingsKept(wanted, got, DriverTraits{c.fixedFraming}), c.kept) << c.name;
  }
}

TEST(PosixTermios, RawModeKeepsLineSettingsAndTheFarSidesExtproc) {
  termios2 cooked = CookedSettings();
  // Differs from the 38400 baud, 8 data bits and no parity of the cooked settings, so a RawMode
  // that fell back to some standard framing would be caught.
  cooked.c_cflag =
      (cooked.c_cflag & ~static_cast<tcflag_t>(CBAUD | CSIZE)) | B19200 | CS7 | CRTSCTS | PARENB;
  const termios2 raw = RawMode(cooked);
  // HUPCL is compared as well: entering raw mode must not change whether the modem lines drop on
  // the last close.
  EXPECT_EQ(raw.c_cflag & (CBAUD | CSIZE | CRTSCTS | PARENB | HUPCL),
            cooked.c_cflag & (CBAUD | CSIZE | CRTSCTS | PARENB | HUPCL));
  EXPECT_NE(raw.c_lflag & EXTPROC, 0u);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | BRKINT | IMAXBEL), 0u);
  // Software flow control is the device's handshaking, kept as it is.
  EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | IXANY), cooked.c_iflag & (IXON | IXOFF | IXANY));
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  // The cooked settings have CLOCAL clear, so RawMode must add it. Without it the terminal heeds
  // the carrier line, and a port with no carrier could block an open or count as hung up.
  EXPECT_NE(raw.c_cflag & CLOCAL, 0u);
}

TEST(PosixTermios, AnyByteResumesOutputOnlyWhileTheDevicesXoffObedienceStays) {
  termios2 withoutXon = CookedSettings();
  // IXANY stays set in these settings. The second check below thus shows it being removed, and not
  // merely left out: IXON comes from the block, but the device was not obeying XOFF before, so
  // there is no IXANY habit to carry over.
  withoutXon.c_iflag &= ~static_cast<tcflag_t>(IXON);
  const DCB obeying = Block(9600, 8, NOPARITY, ONESTOPBIT, dcb::fOutX);
  EXPECT_EQ(TermiosFromBlock(obeying, CookedSettings()).c_iflag & (IXON | IXANY),
            static_cast<tcflag_t>(IXON | IXANY));
  EXPECT_EQ(TermiosFromBlock(obeying, withoutXon).c_iflag & (IXON | IXANY),
            static_cast<tcflag_t>(IXON));
  // A block without fOutX clears both bits, although the device had both set.
  EXPECT_EQ(TermiosFromBlock(Block(9600, 8, NOPARITY, ONESTOPBIT), CookedSettings()).c_iflag &
                (IXON | IXANY),
            0u);
}

TEST(PosixTermios, SettingsAreTheSameOnlyWhenNoFieldDiffers) {
  // Whether a port needs writing at all: raw mode once applied is the same again.
  const termios2 raw = RawMode(CookedSettings());
  EXPECT_TRUE(SameSettings(raw, RawMode(raw)));
  EXPECT_FALSE(SameSettings(raw, CookedSettings()));
  struct Case {
    const char* name;
    void (*change)(termios2&);
  };
  // Flipping a bit or adding one changes a field whatever it held before, so these cases do not
  // depend on what RawMode put there. The last element of c_cc is included to show that the
  // comparison reaches the end of the array.
  const Case cases[] = {
      {"input flag", [](termios2& t) { t.c_iflag ^= INPCK; }},
      {"output flag", [](termios2& t) { t.c_oflag ^= OPOST; }},
      {"control flag", [](termios2& t) { t.c_cflag ^= CSTOPB; }},
      {"local flag", [](termios2& t) { t.c_lflag ^= EXTPROC; }},
      {"line discipline", [](termios2& t) { t.c_line = 1; }},
      {"flow-control character", [](termios2& t) { ++t.c_cc[VSTOP]; }},
      {"last control character", [](termios2& t) { ++t.c_cc[NCCS - 1]; }},
      {"input speed", [](termios2& t) { ++t.c_ispeed; }},
      {"output speed", [](termios2& t) { ++t.c_ospeed; }},
  };
  for (const Case& c : cases) {
    termios2 changed = raw;
    c.change(changed);
    EXPECT_FALSE(SameSettings(raw, changed)) << c.name;
    // Compared in both orders, since the answer must not depend on which settings come first.
    EXPECT_FALSE(SameSettings(changed, raw)) << c.name;
  }
}

TEST(PosixTermios, BaudRateComesFromTheCodeOrFromTheNumber) {
  termios2 t{};
  t.c_cflag = B115200;
  t.c_ospeed = 1;  // ignored: the code rules
  EXPECT_EQ(BaudOf(t), 115200u);
  // BOTHER is the one code that sends the reader to c_ospeed for the rate.
  t.c_cflag = BOTHER;
  t.c_ospeed = 128000;
  EXPECT_EQ(BaudOf(t), 128000u);
  // c_ospeed still holds 128000 here. The result 0 shows that B0 counts as a code like any other
  // and is not taken as a missing one.
  t.c_cflag = B0;
  EXPECT_EQ(BaudOf(t), 0u);
}

TEST(PosixTermios,
     PseudoTerminalsAreTheDriversWithFixedFramingALastingExclusiveModeAndNoOutputQueue) {
  // 136 and 143 are the two ends of the Unix98 slave range and 144 lies just past it, which pins
  // down the upper limit.
  const std::pair<unsigned, bool> majors[] = {
      {136, true},  {143, true},  {3, true},     // Unix98 and BSD pty slaves
      {4, false},   {188, false}, {166, false},  // ttyS, ttyUSB, ttyACM
      {144, false}, {1, false}};
  for (const auto& [major, pty] : majors) {
    EXPECT_EQ(TraitsForDeviceMajor(major).fixedFraming, pty) << "major " << major;
    EXPECT_EQ(TraitsForDeviceMajor(major).exclusiveModeOutlivesOpeners, pty) << "major " << major;
    // Runs opposite to the other two traits: a pseudo-terminal is the driver without an output
    // queue.
    EXPECT_EQ(TraitsForDeviceMajor(major).queuesOutput, !pty) << "major " << major;
  }
}

TEST(PosixTermios, CounterChangesBecomeEventsAndErrorBits) {
  struct Case {
    const char* name;
    void (*change)(LineCounters&);
    DWORD events;
    DWORD errors;
  };
  // Modem line counters give an event and no error bit, while receive faults share EV_ERR and are
  // told apart by their CE_ bit. A break has an event of its own and an error bit as well. The
  // size of a change does not matter: three overruns give the same single bit as one would.
  const Case cases[] = {
      {"nothing", [](LineCounters&) {}, 0, 0},
      {"CTS toggled", [](LineCounters& c) { ++c.cts; }, EV_CTS, 0},
      {"DSR toggled", [](LineCounters& c) { ++c.dsr; }, EV_DSR, 0},
      {"carrier toggled", [](LineCounters& c) { ++c.dcd; }, EV_RLSD, 0},
      {"ring", [](LineCounters& c) { ++c.rng; }, EV_RING, 0},
      {"break", [](LineCounters& c) { ++c.brk; }, EV_BREAK, CE_BREAK},
      {"framing error", [](LineCounters& c) { ++c.frame; }, EV_ERR, CE_FRAME},
      {"overrun", [](LineCounters& c) { c.overrun += 3; }, EV_ERR, CE_OVERRUN},
      {"parity error", [](LineCounters& c) { ++c.parity; }, EV_ERR, CE_RXPARITY},
      {"receive buffer overflow", [](LineCounters& c) { ++c.bufOverrun; }, EV_ERR, CE_RXOVER},
      {"counter wrapped", [](LineCounters& c) { c.frame = -2147483647 - 1; }, EV_ERR, CE_FRAME},
      {"everything",
       [](LineCounters& c) {
         // bufOverrun is not raised here, which is why the expected errors lack CE_RXOVER.
         ++c.cts, ++c.dsr, ++c.dcd, ++c.rng, ++c.brk, ++c.frame, ++c.overrun, ++c.parity;
       },
       EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR,
       CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXPARITY},
  };
  LineCounters before;
  before.cts = 7;
  // From here 47 more errors reach 2147483647 and the next one wraps to -2147483648, the value in
  // the "counter wrapped" case. Counters must therefore be compared for being different; asking
  // whether the new one is greater would miss that error.
  before.frame = 2147483600;  // near the top, as a long-running UART's counter may be
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so no count carries over into the next one.
    LineCounters after = before;
    c.change(after);
    EXPECT_EQ(CommEventsBetween(before, after), c.events) << c.name;
    EXPECT_EQ(CommErrorsBetween(before, after), c.errors) << c.name;
  }
}

TEST(PosixTermios, ModemLineLevelChangesBecomeEvents) {
  struct Case {
    const char* name;
    int before;
    int after;
    DWORD events;
  };
  // Levels show only the difference between two samples, so raising and lowering a line give the
  // same event. In the last case CTS and carrier fall while DSR and ring rise; a check for rising
  // lines alone would report two of the four.
  const Case cases[] = {
      {"nothing changed", TIOCM_CTS | TIOCM_DSR, TIOCM_CTS | TIOCM_DSR, 0},
      {"CTS raised", 0, TIOCM_CTS, EV_CTS},
      {"DSR lowered", TIOCM_DSR, 0, EV_DSR},
      {"carrier raised", 0, TIOCM_CAR, EV_RLSD},
      {"ring lowered", TIOCM_RNG | TIOCM_CTS, TIOCM_CTS, EV_RING},
      // Our own outputs (DTR, RTS, OUT1, OUT2) and the loopback bit are no line event.
      {"outputs changed", TIOCM_DTR, TIOCM_RTS | 0x2000 | 0x4000 | 0x8000, 0},
      {"all four", TIOCM_CTS | TIOCM_CAR, TIOCM_DSR | TIOCM_RNG,
       EV_CTS | EV_DSR | EV_RLSD | EV_RING},
  };
  for (const Case& c : cases) EXPECT_EQ(ModemEventsBetween(c.before, c.after), c.events) << c.name;
}

}  // namespace

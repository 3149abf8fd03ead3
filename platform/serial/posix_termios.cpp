// Line settings between the device control block and termios2; see posix_termios.h.
#include "serial/posix_termios.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include "serial/posix_tty_majors.h"

namespace winapi::posix {

namespace {

struct BaudCode {
  DWORD rate;
  tcflag_t code;
};

// The rates with a code of their own. Others go as BOTHER with the number in c_ospeed; a code
// is still used where one exists so that programs reading the settings with the classic
// interface (cfgetospeed, also on the far side of a pseudo-terminal) see the rate.
constexpr std::array<BaudCode, 30> kBaudCodes{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

tcflag_t CodeForRate(DWORD rate) {
  for (const BaudCode& entry : kBaudCodes)
    if (entry.rate == rate) return entry.code;
  return BOTHER;
}

tcflag_t SizeBits(BYTE byteSize) {
  switch (byteSize) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

BYTE ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

tcflag_t ParityBits(BYTE parity) {
  switch (parity) {
    case ODDPARITY:
      return PARENB | PARODD;
    case EVENPARITY:
      return PARENB;
    case MARKPARITY:  // stick parity: PARODD selects a parity bit of 1
      return PARENB | CMSPAR | PARODD;
    case SPACEPARITY:
      return PARENB | CMSPAR;
    default:
      return 0;
  }
}

BYTE ParityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return NOPARITY;
  if (cflag & CMSPAR) return (cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  return (cflag & PARODD) ? ODDPARITY : EVENPARITY;
}

// Linux has one switch for both halves of hardware handshaking: CRTSCTS stops output while CTS
// is low and drives RTS to hold the far side's output. So it stands for fOutxCtsFlow and for
// fRtsControl = RTS_CONTROL_HANDSHAKE alike.
bool WantsHardwareFlow(const DCB& block) {
  return (block.Flags & dcb::fOutxCtsFlow) != 0 ||
         dcb::RtsControl(block.Flags) == RTS_CONTROL_HANDSHAKE;
}

DWORD WithFlag(DWORD flags, DWORD flag, bool on) { return on ? (flags | flag) : (flags & ~flag); }

constexpr tcflag_t kComparedInput = IXON | IXOFF | INPCK;

}  // namespace

DriverTraits TraitsForDeviceMajor(unsigned major) {
  DriverTraits traits;
  traits.fixedFraming = IsPseudoTerminalSlave(major);
  traits.exclusiveModeOutlivesOpeners = IsPseudoTerminalSlave(major);
  traits.queuesOutput = !IsPseudoTerminalSlave(major);
  return traits;
}

bool HasLineSignals(unsigned major) { return !IsPseudoTerminalSlave(major); }

DWORD ValidateLineBlock(const DCB& block) {
  const bool valid =
      block.BaudRate >= kLowestBaud && block.BaudRate <= kHighestBaud && block.ByteSize >= 5 &&
      block.ByteSize <= 8 && block.Parity <= SPACEPARITY && block.StopBits <= TWOSTOPBITS &&
      // A UART sends 1.5 stop bits only after 5 data bits, and 2 only after 6 or more.
      (block.StopBits != ONE5STOPBITS || block.ByteSize == 5) &&
      (block.StopBits != TWOSTOPBITS || block.ByteSize != 5) &&
      // With one character for both, the receiver could not tell "stop" from "go on".
      (!(block.Flags & (dcb::fOutX | dcb::fInX)) || block.XonChar != block.XoffChar);
  return valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

termios2 RawMode(const termios2& settings) {
  termios2 raw = settings;
  // Bytes pass unchanged: no break-to-signal, no parity marking, no stripping, no CR/LF games.
  // XON/XOFF is handshaking, not translation: the device keeps what it has until a block says
  // otherwise, so a block read now reports it as the device had it.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IUCLC | IMAXBEL);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL |
                                        ECHOCTL | ECHOPRT | ECHOKE | IEXTEN);
  // Receiver on; a serial port here never hangs up because carrier detect dropped.
  raw.c_cflag |= CREAD | CLOCAL;
  // One byte satisfies a read, no timer: a non-blocking read then answers EAGAIN when nothing
  // is there and 0 only after a hang-up, so the two cannot be confused.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

termios2 TermiosFromBlock(const DCB& block, const termios2& current) {
  termios2 t = RawMode(current);

  t.c_cflag &=
      ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  // Input speed code 0 in CIBAUD means "as the output"; c_ispeed says the same for BOTHER.
  t.c_cflag |= CodeForRate(block.BaudRate);
  t.c_ispeed = block.BaudRate;
  t.c_ospeed = block.BaudRate;
  t.c_cflag |= SizeBits(block.ByteSize);
  // CSTOPB means two stop bits, and 1.5 after 5 data bits (validation allows no other mix).
  if (block.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  t.c_cflag |= ParityBits(block.Parity);
  if (WantsHardwareFlow(block)) t.c_cflag |= CRTSCTS;

  // IXANY (any byte resumes output) has no member in the block: it stays only while the XOFF
  // obedience it belongs to stays as the device had it.
  const bool keepAnyResumes = (current.c_iflag & IXON) && (block.Flags & dcb::fOutX);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK | IGNPAR);
  if (!keepAnyResumes) t.c_iflag &= ~static_cast<tcflag_t>(IXANY);
  if (block.Flags & dcb::fOutX) t.c_iflag |= IXON;     // obey XOFF from the far side
  if (block.Flags & dcb::fInX) t.c_iflag |= IXOFF;     // send XOFF when our queue fills
  if (block.Flags & dcb::fParity) t.c_iflag |= INPCK;  // check parity of received bytes
  t.c_cc[VSTART] = static_cast<cc_t>(block.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(block.XoffChar);
  return t;
}

DCB BlockFromTermios(const termios2& settings, const DCB& kept, DriverTraits traits) {
  DCB block = kept;
  block.DCBlength = sizeof(DCB);
  block.BaudRate = BaudOf(settings);
  if (!traits.fixedFraming) {
    block.ByteSize = ByteSizeOf(settings.c_cflag);
    block.Parity = ParityOf(settings.c_cflag);
  }
  if (settings.c_cflag & CSTOPB)
    block.StopBits = block.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  else
    block.StopBits = ONESTOPBIT;

  // CRTSCTS stands for two members (see WantsHardwareFlow); while it still says what the kept
  // members ask for, they are reported as they were set.
  const bool hardwareFlow = (settings.c_cflag & CRTSCTS) != 0;
  if (hardwareFlow != WantsHardwareFlow(kept)) {
    block.Flags = WithFlag(block.Flags, dcb::fOutxCtsFlow, hardwareFlow);
    if (!hardwareFlow && dcb::RtsControl(block.Flags) == RTS_CONTROL_HANDSHAKE)
      block.Flags = dcb::WithRtsControl(block.Flags, RTS_CONTROL_ENABLE);
  }
  block.Flags = WithFlag(block.Flags, dcb::fOutX, (settings.c_iflag & IXON) != 0);
  block.Flags = WithFlag(block.Flags, dcb::fInX, (settings.c_iflag & IXOFF) != 0);
  block.Flags = WithFlag(block.Flags, dcb::fParity, (settings.c_iflag & INPCK) != 0);
  block.XonChar = static_cast<char>(settings.c_cc[VSTART]);
  block.XoffChar = static_cast<char>(settings.c_cc[VSTOP]);
  return block;
}

DCB BlockAtOpen(const termios2& settings, const int* modemLines) {
  DCB initial = DefaultDeviceBlock();
  if (modemLines != nullptr) {
    initial.Flags = dcb::WithDtrControl(
        initial.Flags, (*modemLines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE);
    initial.Flags = dcb::WithRtsControl(
        initial.Flags, (*modemLines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
  }
  return BlockFromTermios(settings, initial, DriverTraits{});
}

bool SettingsKept(const termios2& wanted, const termios2& got, DriverTraits traits) {
  tcflag_t comparedControl = CSTOPB | CRTSCTS;
  if (!traits.fixedFraming) comparedControl |= CSIZE | PARENB | PARODD | CMSPAR;
  return BaudOf(wanted) == BaudOf(got) &&
         (wanted.c_cflag & comparedControl) == (got.c_cflag & comparedControl) &&
         (wanted.c_iflag & kComparedInput) == (got.c_iflag & kComparedInput) &&
         wanted.c_cc[VSTART] == got.c_cc[VSTART] && wanted.c_cc[VSTOP] == got.c_cc[VSTOP];
}

bool SameSettings(const termios2& a, const termios2& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
         a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed;
}

DWORD BaudOf(const termios2& settings) {
  const tcflag_t code = settings.c_cflag & CBAUD;
  if (code == BOTHER) return settings.c_ospeed;
  for (const BaudCode& entry : kBaudCodes)
    if (entry.code == code) return entry.rate;
  return 0;  // B0: hung up
}

LineCounters CountersOf(const serial_icounter_struct& counts) {
  return {counts.cts,     counts.dsr,    counts.rng, counts.dcd,        counts.frame,
          counts.overrun, counts.parity, counts.brk, counts.buf_overrun};
}

int ReadSettings(int fd, termios2& settings) {
  if (TtyRequest(fd, TCGETS2, &settings) == 0) return 0;
  if (errno != ENOSYS) return -1;
  termios classic{};
  if (TtyRequest(fd, TCGETS, &classic) != 0) return -1;
  settings = termios2{};
  settings.c_iflag = classic.c_iflag;
  settings.c_oflag = classic.c_oflag;
  settings.c_cflag = classic.c_cflag;
  settings.c_lflag = classic.c_lflag;
  settings.c_line = classic.c_line;
  static_assert(sizeof classic.c_cc <= sizeof settings.c_cc);
  std::copy(std::begin(classic.c_cc), std::end(classic.c_cc), std::begin(settings.c_cc));
  const DWORD rate = (classic.c_cflag & CBAUD) == BOTHER ? 0 : BaudOf(settings);
  settings.c_ispeed = static_cast<speed_t>(rate);
  settings.c_ospeed = static_cast<speed_t>(rate);
  return 0;
}

int WriteSettings(int fd, const termios2& settings) {
  if (TtyRequest(fd, TCSETS2, &settings) == 0) return 0;
  if (errno != ENOSYS) return -1;
  if ((settings.c_cflag & CBAUD) == BOTHER) {
    errno = EINVAL;
    return -1;
  }
  termios classic{};
  classic.c_iflag = settings.c_iflag;
  classic.c_oflag = settings.c_oflag;
  classic.c_cflag = settings.c_cflag;
  classic.c_lflag = settings.c_lflag;
  classic.c_line = settings.c_line;
  std::copy_n(std::begin(settings.c_cc), std::size(classic.c_cc), std::begin(classic.c_cc));
  return TtyRequest(fd, TCSETS, &classic);
}

DWORD CommEventsBetween(const LineCounters& before, const LineCounters& after) {
  DWORD events = 0;
  if (after.cts != before.cts) events |= EV_CTS;
  if (after.dsr != before.dsr) events |= EV_DSR;
  if (after.dcd != before.dcd) events |= EV_RLSD;
  if (after.rng != before.rng) events |= EV_RING;
  if (after.brk != before.brk) events |= EV_BREAK;
  if (after.frame != before.frame || after.overrun != before.overrun ||
      after.parity != before.parity || after.bufOverrun != before.bufOverrun)
    events |= EV_ERR;
  return events;
}

DWORD ModemEventsBetween(int before, int after) {
  const int changed = before ^ after;
  DWORD events = 0;
  if (changed & TIOCM_CTS) events |= EV_CTS;
  if (changed & TIOCM_DSR) events |= EV_DSR;
  if (changed & TIOCM_CAR) events |= EV_RLSD;
  if (changed & TIOCM_RNG) events |= EV_RING;
  return events;
}

DWORD CommErrorsBetween(const LineCounters& before, const LineCounters& after) {
  DWORD errors = 0;
  if (after.frame != before.frame) errors |= CE_FRAME;
  if (after.overrun != before.overrun) errors |= CE_OVERRUN;
  if (after.parity != before.parity) errors |= CE_RXPARITY;
  if (after.brk != before.brk) errors |= CE_BREAK;
  if (after.bufOverrun != before.bufOverrun) errors |= CE_RXOVER;
  return errors;
}

}  // namespace winapi::posix

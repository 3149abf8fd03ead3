// Line settings between the device control block and the kernel's termios2 record, and the
// line-signal counters behind the modem and error events. Pure functions: no device is touched,
// so every mapping can be tested anywhere; only TtyRequest, ReadSettings and WriteSettings call
// the device.
//
// This header brings the kernel's own termios definitions. A file that includes it must not
// include <termios.h>: glibc's struct termios differs from the kernel's under the same name, and
// only the kernel's termios2 (ioctl TCGETS2/TCSETS2) carries any baud rate as a number, which
// the rates outside the old Bnnn codes (14400, 56000, 128000, 256000) need.
#pragma once

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "serial/device_block.h"
#include "serial/serial.h"

namespace winapi::posix {

// What the comparison after writing must know about the driver.
struct DriverTraits {
  // The driver forces 8 data bits and no parity whatever it is given. A pseudo-terminal does:
  // it has no line, so character size and parity mean nothing on it.
  bool fixedFraming = false;
  // The tty's exclusive mode (TIOCEXCL) outlives every opener: a pseudo-terminal's slave lives as
  // long as its far side, so a claim left by a process that was killed would refuse everybody
  // until the device side goes. A UART's tty is released with its last opener, and the claim
  // with it.
  bool exclusiveModeOutlivesOpeners = false;
  // The driver keeps written bytes in an output queue of its own, which TIOCOUTQ counts and
  // close() waits to drain. A pseudo-terminal has none: it hands them to its far side at once.
  bool queuesOutput = true;
};

// Traits of the driver behind a character device, by its major number.
DriverTraits TraitsForDeviceMajor(unsigned major);

// False for drivers known to have no modem lines and no line counters (pseudo-terminals), which
// need not be asked for them.
bool HasLineSignals(unsigned major);

// Baud rates a block may ask for; everything from the old 50 to 4,000,000.
inline constexpr DWORD kLowestBaud = 50;
inline constexpr DWORD kHighestBaud = 4000000;

// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a block no device can take: baud rate 0 or out
// of range, ByteSize outside 5..8, Parity above 4, StopBits above 2, 1.5 stop bits with other
// than 5 data bits, 2 stop bits with 5 data bits, or software flow control with XonChar equal
// to XoffChar.
DWORD ValidateLineBlock(const DCB& block);

// Raw mode, as every port here runs: no echo, no signals, no line editing, no translation of
// input or output, receiver on, modem status lines ignored for hang-up; a read answers at once
// with what is there. Baud rate, framing, hardware and software flow control stay as they are,
// as does every bit raw mode does not concern (EXTPROC, which a pseudo-terminal's far side may
// have set, survives).
termios2 RawMode(const termios2& settings);

// The termios record for a (valid) block, starting from the device's current one: raw mode
// plus the block's baud rate, framing, flow control and flow-control characters.
termios2 TermiosFromBlock(const DCB& block, const termios2& current);

// The block the device's settings stand for. Members without a termios counterpart, and
// members whose termios bit still says what kept would write, come from kept; with
// traits.fixedFraming ByteSize and Parity come from kept too.
DCB BlockFromTermios(const termios2& settings, const DCB& kept, DriverTraits traits);

// The block a tty stands for when it has just been opened: its own settings, and its DTR and RTS
// where it has modem lines (TIOCMGET's reading); the members the device does not report come
// from the default block. The framing is the device's, also where its driver fixes it.
DCB BlockAtOpen(const termios2& settings, const int* modemLines);

// True when the driver kept everything of wanted that it is able to keep: baud rate, stop bits,
// hardware and software flow control, parity checking, the two flow-control characters, and
// (unless traits.fixedFraming) character size and parity.
bool SettingsKept(const termios2& wanted, const termios2& got, DriverTraits traits);

// True when writing a over b would change nothing: every flag, character and speed is equal.
bool SameSettings(const termios2& a, const termios2& b);

// The output baud rate of a record, from its Bnnn code or, with BOTHER, from c_ospeed.
DWORD BaudOf(const termios2& settings);

// A tty request, made again when a caught signal cut it short (EINTR): that is no answer of the
// device. Every request to a device goes this way.
template <typename Argument = int>
int TtyRequest(int fd, unsigned long request, Argument argument = 0) {
  for (;;) {
    const int answer = ::ioctl(fd, request, argument);
    if (answer != -1 || errno != EINTR) return answer;
  }
}

// The device's settings (ioctl TCGETS2), as ioctl answers: 0, or -1 with errno. Where the
// kernel interface lacks TCGETS2 (ENOSYS: QEMU's user-mode emulation, which ARM builds are
// tested under), the classic TCGETS record is read instead, and its speeds are those of its
// Bnnn code (0 for BOTHER, whose number it cannot carry).
int ReadSettings(int fd, termios2& settings);

// Writes settings (ioctl TCSETS2), as ioctl answers. Where TCSETS2 is missing (ENOSYS) the
// classic TCSETS carries them, provided the rate has a Bnnn code; a rate without one (14400,
// 128000, ...) cannot go that way and fails with EINVAL, as a rate the driver refuses.
int WriteSettings(int fd, const termios2& settings);

// The counters of a UART driver (TIOCGICOUNT): changes of the modem lines, line errors, breaks.
struct LineCounters {
  int cts = 0;
  int dsr = 0;
  int rng = 0;
  int dcd = 0;
  int frame = 0;
  int overrun = 0;
  int parity = 0;
  int brk = 0;
  int bufOverrun = 0;
};

// The counters of a TIOCGICOUNT reading.
LineCounters CountersOf(const serial_icounter_struct& counts);

// The comm events (EV_CTS, EV_DSR, EV_RING, EV_RLSD, EV_BREAK, EV_ERR) that happened between two
// readings of the counters.
DWORD CommEventsBetween(const LineCounters& before, const LineCounters& after);

// The comm events (EV_CTS, EV_DSR, EV_RLSD, EV_RING) for the lines whose level differs between
// two readings of TIOCMGET (TIOCM_CTS, TIOCM_DSR, TIOCM_CAR, TIOCM_RNG). A UART that raises no
// modem-status interrupt (a 16550 in loopback, as QEMU models it) never moves its counters; only
// its levels show a change.
DWORD ModemEventsBetween(int before, int after);

// The ClearCommError bits (CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK, CE_RXOVER) for the line
// errors between two readings of the counters.
DWORD CommErrorsBetween(const LineCounters& before, const LineCounters& after);

}  // namespace winapi::posix

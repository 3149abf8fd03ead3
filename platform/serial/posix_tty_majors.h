// The fixed major device numbers of Linux's tty layer that the POSIX layer tells apart.
#pragma once

namespace winapi::posix {

inline constexpr unsigned kBsdPtyMasterMajor = 2;  // /dev/ptyXY: opening one makes a terminal
inline constexpr unsigned kBsdPtySlaveMajor = 3;   // /dev/ttyXY
inline constexpr unsigned kVirtualTerminalMajor = 4;
inline constexpr unsigned kTtyAuxMajor = 5;  // /dev/tty 5:0, /dev/console 5:1, /dev/ptmx 5:2
inline constexpr unsigned kUnix98PtySlaveFirstMajor = 136;  // /dev/pts/N
inline constexpr unsigned kUnix98PtySlaveLastMajor = 143;

// A pseudo-terminal's slave, the side a program opens as its terminal.
inline bool IsPseudoTerminalSlave(unsigned major) {
  return (major >= kUnix98PtySlaveFirstMajor && major <= kUnix98PtySlaveLastMajor) ||
         major == kBsdPtySlaveMajor;
}

}  // namespace winapi::posix

// The device control block a port stands for before anyone has set one, shared by the backends
// that make their own devices: the POSIX layer starts a port's kept block from it (and reads
// what the device reports over it), the fake reports it.
#pragma once

#include "serial/serial.h"

namespace winapi {

// DCBlength 28, 9600 baud, 8 data bits, no parity, one stop bit, binary, DTR and RTS enabled
// (as Linux raises them when a port opens), XonLim 2048, XoffLim 512, XonChar 17 (DC1),
// XoffChar 19 (DC3); everything else 0.
constexpr DCB DefaultDeviceBlock() {
  DCB block{};
  block.DCBlength = sizeof(DCB);
  block.BaudRate = 9600;
  block.Flags = dcb::fBinary;
  block.Flags = dcb::WithDtrControl(block.Flags, DTR_CONTROL_ENABLE);
  block.Flags = dcb::WithRtsControl(block.Flags, RTS_CONTROL_ENABLE);
  block.XonLim = 2048;
  block.XoffLim = 512;
  block.ByteSize = 8;
  block.Parity = NOPARITY;
  block.StopBits = ONESTOPBIT;
  block.XonChar = 0x11;
  block.XoffChar = 0x13;
  return block;
}

}  // namespace winapi

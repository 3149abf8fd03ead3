/*
 * Reads a pseudo-terminal's settings from the side the test holds, and wraps the serial calls that
 * open a port, print its control block and count its waiting input. Failing to read the settings
 * throws, while opening and counting hand their failure back as a value.
 */
#include "pty_support.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "serial/posix_termios.h"

namespace serialtest {

namespace {

// Reads errno on entry, so call it straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Points COM names at an empty map for the whole run, before any test starts.
const PortMap emptyPortMap;

}  // namespace

termios2 FarSide::DeviceSettings() const {
  termios2 settings{};
  if (winapi::posix::ReadSettings(master(), settings) != 0)
    ThrowErrno("TCGETS2 on the device side");
  return settings;
}

bool FarSide::CarriesAnyRate() const {
  termios2 settings{};
  return ::ioctl(master(), TCGETS2, &settings) == 0 || errno != ENOSYS;
}

winapi::HANDLE OpenAsComponent(const char* name) {
  using namespace winapi;
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

// The text is cut at 319 characters. A longer format needs a larger buffer, or blocks that differ
// only in the last members would compare as equal.
std::string Describe(const winapi::DCB& block) {
  char text[320];
  std::snprintf(text, sizeof text,
                "DCBlength=%u BaudRate=%u Flags=0x%08X wReserved=%u XonLim=%u XoffLim=%u "
                "ByteSize=%u Parity=%u StopBits=%u XonChar=%d XoffChar=%d ErrorChar=%d "
                "EofChar=%d EvtChar=%d wReserved1=%u",
                block.DCBlength, block.BaudRate, block.Flags, block.wReserved, block.XonLim,
                block.XoffLim, block.ByteSize, block.Parity, block.StopBits, block.XonChar,
                block.XoffChar, block.ErrorChar, block.EofChar, block.EvtChar, block.wReserved1);
  return text;
}

long InputCount(winapi::HANDLE port) {
  winapi::DWORD errors = 0;
  winapi::COMSTAT status{};
  if (!winapi::ClearCommError(port, &errors, &status)) return -1;
  return static_cast<long>(status.cbInQue);
}

}  // namespace serialtest

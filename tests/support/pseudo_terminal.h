// A pseudo-terminal whose far (master) side the test or benchmark keeps, playing the device on
// the line; the port side is opened by whatever is under test.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane_test {

class Pty {
 public:
  Pty();  // throws std::system_error
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  // The port's side, e.g. /dev/pts/7.
  const std::string& portPath() const { return portPath_; }
  // Raw at 9600 baud, so that bytes pass unchanged (termios on the master acts on the port side).
  void MakeRaw();
  void Write(std::string_view bytes);
  // Up to count bytes, waiting at most limit in all.
  std::string Read(std::size_t count, std::chrono::milliseconds limit) const;
  // Closes the device side: for the port, the device vanishes.
  void Close();

 private:
  int master_ = -1;
  std::string portPath_;
};

// Reads from fd until count bytes have come, limit has passed or the other side hung up;
// answers what came.
std::string ReadBytes(int fd, std::size_t count, std::chrono::milliseconds limit);

}  // namespace corvane_test

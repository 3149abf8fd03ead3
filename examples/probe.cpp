// The probe in thirty lines: is a Corvane device on the port named (COM3 by default)? Sends "?"
// at 9600 baud and waits a second for "#". A program without an event loop of its own: it lets
// rtl::ServeSynchronizeFor wait for the line events and run the handler.
#include <corvane/comm.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "COM3";
  comm::TComm line(nullptr);
  bool answered = false;
  line.SetOnRxChar([&](rtl::TObject*, std::int32_t count) {
    char bytes[64];
    const std::int32_t got = line.Read(bytes, count < 64 ? count : 64);
    for (std::int32_t i = 0; i < got; ++i) answered = answered || bytes[i] == '#';
  });
  try {
    line.SetDeviceName(port);
    line.SetBaudRate(comm::cbr9600);
    line.Open();
    line.Write("?", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!answered && std::chrono::steady_clock::now() < deadline)
      rtl::ServeSynchronizeFor(std::chrono::milliseconds(50));
  } catch (const comm::ECommError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  std::printf(answered ? "Found Corvane at %s.\n" : "No Corvane at %s.\n", port.c_str());
  return answered ? 0 : 1;
}

// The probe in thirty lines: is a Corvane device on the port named (COM3 by default)? Sends "?"
// at 9600 baud and waits a second for "#". A program without an event loop of its own: it lets
// rtl::ServeSynchronizeFor wait for the line events and run the handler.
#include <corvane/comm.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "COM3";
  // A read the device cannot finish at once goes on into this byte after Read has returned 0
  // (the port transfers overlapped), so it outlives the port.
  char reply = 0;
  comm::TComm line(nullptr);
  line.SetOnRxChar([&](rtl::TObject*, std::int32_t) { line.Read(&reply, 1); });
  try {
    line.SetDeviceName(port);
    line.SetBaudRate(comm::cbr9600);
    line.Open();
    line.Write("?", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (reply != '#' && std::chrono::steady_clock::now() < deadline)
      rtl::ServeSynchronizeFor(std::chrono::milliseconds(50));
  } catch (const comm::ECommError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
  const bool answered = reply == '#';
  std::printf(answered ? "Found Corvane at %s.\n" : "No Corvane at %s.\n", port.c_str());
  return answered ? 0 : 1;
}

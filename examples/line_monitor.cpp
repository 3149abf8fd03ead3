// A line monitor: opens a port, prints every line event of it with the bytes received, and, with
// --send TEXT, writes TEXT once the port is open (a probe, to see an answer arrive).
//
//   line_monitor PORT [--send TEXT] [--seconds N]     (default: 5 seconds)
//
// A program with an event loop of its own: it waits in poll() (WaitForMultipleObjects on
// Windows) on rtl::SynchronizeWaitHandle() beside whatever else it waits for, and when the handle
// is ready, one rtl::CheckSynchronize() runs the handlers of the events that arrived.
#include <corvane/comm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "windows_include.h"  // serial.h first, then <windows.h>
#else
#include <poll.h>
#endif

namespace {

// Waits up to timeout for the queue's handle; the place where a real program would add its own
// descriptors or handles.
bool WaitForEvents(std::chrono::milliseconds timeout) {
  const rtl::SynchronizeHandle handle = rtl::SynchronizeWaitHandle();
#ifdef _WIN32
  return WaitForMultipleObjects(1, &handle, FALSE, static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
#else
  pollfd entry{handle, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
#endif
}

void Say(const char* event) {
  std::printf("%s\n", event);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: line_monitor PORT [--send TEXT] [--seconds N]\n");
    return 2;
  }
  std::string send;
  int seconds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--send") send = argv[i + 1];
    if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
  }

  // A read the device cannot finish at once goes on into this buffer after Read has returned 0
  // (the port transfers overlapped), so it outlives the port.
  std::array<char, 256> received{};
  comm::TComm line(nullptr);
  line.SetOnBreak([](rtl::TObject*) { Say("Break"); });
  line.SetOnCTS([](rtl::TObject*) { Say("CTS"); });
  line.SetOnDSR([](rtl::TObject*) { Say("DSR"); });
  line.SetOnRing([](rtl::TObject*) { Say("Ring"); });
  line.SetOnRLSD([](rtl::TObject*) { Say("RLSD"); });
  line.SetOnRxFlag([](rtl::TObject*) { Say("RxFlag"); });
  line.SetOnTxEmpty([](rtl::TObject*) { Say("TxEmpty"); });
  line.SetOnError([](rtl::TObject*, std::int32_t errors) {
    std::printf("Error 0x%x\n", static_cast<unsigned>(errors));
    std::fflush(stdout);
  });
  line.SetOnRxChar([&](rtl::TObject*, std::int32_t count) {
    const std::int32_t got = line.Read(received.data(), std::min<std::int32_t>(count, 256));
    std::printf("RxChar %d: %.*s\n", static_cast<int>(count), static_cast<int>(got),
                received.data());
    std::fflush(stdout);
  });
  try {
    line.SetDeviceName(argv[1]);
    line.SetMonitorEvents(comm::AllCommEvents);
    line.Open();
    std::printf("Monitoring %s\n", argv[1]);
    std::fflush(stdout);
    if (!send.empty()) line.Write(send.data(), static_cast<std::int32_t>(send.size()));
  } catch (const comm::ECommError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (WaitForEvents(std::chrono::milliseconds(100))) rtl::CheckSynchronize();
  }
  line.Close();
  return 0;
}

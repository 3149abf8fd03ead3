// What the component's tests share: a component whose inner state can be looked at, a fixture
// over a fresh fake with the component opened on request, and filters over the fake's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "fake_fixture.h"
#include "serial/fake.h"

namespace commtest {

namespace fake = winapi::fake;

// TComm with its fields and protected operations in reach of the tests.
class ProbeComm : public comm::TComm {
 public:
  using comm::TComm::TComm;
  using comm::TCustomComm::DeviceHandle;
  using comm::TCustomComm::DispatchEvent;
  using comm::TCustomComm::EventThread;
  using comm::TCustomComm::LineBlock;
  using comm::TCustomComm::LineErrors;
  using comm::TCustomComm::LineStatus;
  using comm::TCustomComm::ReadDone;
  using comm::TCustomComm::ReadWait;
  using comm::TCustomComm::WriteDone;
  using comm::TCustomComm::WriteWait;
};

// Calls the event monitor makes on its own (its mask, its events and waits); the component's
// own tests look past them.
inline bool IsMonitorTraffic(const fake::Call& call) {
  using fake::Service;
  static const std::vector<Service> services = {Service::SetCommMask, Service::WaitCommEvent,
                                                Service::CreateEventA, Service::SetEvent,
                                                Service::WaitForMultipleObjects};
  if (std::find(services.begin(), services.end(), call.service) != services.end()) return true;
  return call.service == fake::Service::CloseHandle &&
         fake::HandleName(call.handle).rfind("ev", 0) == 0;
}

// The device calls made on this thread, as readable lines, monitor traffic left out.
inline std::vector<std::string> DeviceCalls() {
  std::vector<std::string> lines;
  for (const fake::Call& call : fake::Calls()) {
    if (call.thread == std::this_thread::get_id() && !IsMonitorTraffic(call)) {
      lines.push_back(call.ToString());
    }
  }
  return lines;
}

// Just the services of DeviceCalls(), for order checks.
inline std::vector<fake::Service> DeviceCallServices() {
  std::vector<fake::Service> services;
  for (const fake::Call& call : fake::Calls()) {
    if (call.thread == std::this_thread::get_id() && !IsMonitorTraffic(call)) {
      services.push_back(call.service);
    }
  }
  return services;
}

// The calls of one service, in order, from any thread.
inline std::vector<fake::Call> CallsOf(fake::Service service) {
  std::vector<fake::Call> found;
  for (const fake::Call& call : fake::Calls()) {
    if (call.service == service) found.push_back(call);
  }
  return found;
}

using corvane_test::FakeTest;

// A component named COM3, opened (calls of the opening cleared) when the test asks.
class CommTest : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    comm.SetDeviceName("COM3");
  }
  // Opens the port and forgets the calls made so far, once the monitor has settled in its
  // two-handle wait: until then its own calls would still land in the log.
  void OpenCleared() {
    comm.Open();
    ASSERT_TRUE(comm.IsOpen());
    const auto monitorWaits = [] {
      for (const fake::Call& call : fake::Calls()) {
        if (call.service == fake::Service::WaitForMultipleObjects &&
            call.thread != std::this_thread::get_id() && !call.args.empty() && call.args[0] == 2) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!monitorWaits() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(monitorWaits()) << "the monitor never started waiting";
    fake::ClearCalls();
  }

  ProbeComm comm{nullptr};
};

// Runs `call`, which must raise ECommError, and hands back the exception.
template <typename Call>
comm::ECommError CaughtCommError(Call&& call) {
  try {
    call();
  } catch (const comm::ECommError& error) {
    return error;
  }
  ADD_FAILURE() << "no ECommError raised";
  return comm::ECommError("", 0);
}

}  // namespace commtest

// What the component's tests share: a component whose inner state can be looked at, a fixture
// that gives each test a fresh fake, and filters over the fake's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "rtl/synchronize.h"
#include "rtl/thread.h"
#include "serial/fake.h"
#include "wait.h"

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
  static const std::vector<std::string> names = {"SetCommMask",  "WaitCommEvent",
                                                 "CreateEventA", "SetEvent",
                                                 "ResetEvent",   "WaitForMultipleObjects"};
  if (std::find(names.begin(), names.end(), call.name) != names.end()) return true;
  return call.name == "CloseHandle" && fake::HandleName(call.handle).rfind("ev", 0) == 0;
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

// Just the names of DeviceCalls(), for order checks.
inline std::vector<std::string> DeviceCallNames() {
  std::vector<std::string> names;
  for (const fake::Call& call : fake::Calls()) {
    if (call.thread == std::this_thread::get_id() && !IsMonitorTraffic(call)) {
      names.push_back(call.name);
    }
  }
  return names;
}

// The calls of one name, in order, from any thread.
inline std::vector<fake::Call> CallsNamed(const std::string& name) {
  std::vector<fake::Call> found;
  for (const fake::Call& call : fake::Calls()) {
    if (call.name == name) found.push_back(call);
  }
  return found;
}

// A fresh fake for every test, and no request left to misuse at the end.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A monitor that an earlier Close did not wait for may still be on its way out, about to
    // close events whose numbers the reset fake would give out again.
    ASSERT_TRUE(corvane_test::WaitUntil([] { return rtl::TThread::HandedOverRunning() == 0; },
                                        std::chrono::seconds(5), [] { rtl::CheckSynchronize(); }));
    fake::Reset();
  }
  void TearDown() override {
    const std::vector<std::string> misuses = fake::Misuses();
    EXPECT_TRUE(misuses.empty()) << "first misuse: " << misuses.front();
  }
};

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
        if (call.name == "WaitForMultipleObjects" && call.thread != std::this_thread::get_id() &&
            !call.args.empty() && call.args[0] == 2) {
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

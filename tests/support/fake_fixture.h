// Tests over the recording fake of the serial services: a fresh fake for every test, no service
// misused by its end, and a recorder of the component's event handlers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "process_usage.h"
#include "rtl/synchronize.h"
#include "serial/fake.h"
#include "wait_until.h"

namespace corvane_test {

class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A monitor whose handler closed its port in an earlier test may still be on its way out,
    // about to close events whose numbers the reset fake would give out again.
    ASSERT_TRUE(AwaitOnlyTheStartingThreads(5s, rtl::CheckSynchronize));
    winapi::fake::Reset();
  }
  void TearDown() override {
    std::string misuses;
    for (const std::string& misuse : winapi::fake::Misuses()) misuses += misuse + "\n";
    EXPECT_TRUE(misuses.empty()) << misuses;
  }
};

// Runs `run` on this thread and says whether it returned within `limit`. One that has not is a
// hang: it is then let out of every wait of the fake, again and again, so that the test goes on
// to report what else is wrong.
inline bool ReturnsWithin(std::chrono::milliseconds limit, const std::function<void()>& run) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool hung = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (ended.wait_for(lock, limit, [&] { return done; })) return;
    hung = true;
    while (!ended.wait_for(lock, 50ms, [&] { return done; })) winapi::fake::Unblock();
  });
  run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  return !hung;
}

// Assigns every event handler of port: each call is noted in `heard` as its event's name, with
// the argument where it has one ("Break", "Error 10", "RxChar 5"), once its sender is checked;
// then `also` runs, for what a test wants to know at that moment.
inline void RecordHandlers(comm::TComm& port, std::vector<std::string>& heard,
                           const std::function<void()>& also = {}) {
  const auto note = [&port, &heard, also](rtl::TObject* sender, const std::string& what) {
    EXPECT_EQ(sender, &port) << what;
    heard.push_back(what);
    if (also) also();
  };
  const auto plain = [note](const char* name) {
    return [note, name](rtl::TObject* sender) { note(sender, name); };
  };
  const auto counted = [note](const char* name) {
    return [note, name](rtl::TObject* sender, std::int32_t value) {
      note(sender, std::string(name) + " " + std::to_string(value));
    };
  };
  port.SetOnBreak(plain("Break"));
  port.SetOnCTS(plain("CTS"));
  port.SetOnDSR(plain("DSR"));
  port.SetOnRing(plain("Ring"));
  port.SetOnRLSD(plain("RLSD"));
  port.SetOnRxFlag(plain("RxFlag"));
  port.SetOnTxEmpty(plain("TxEmpty"));
  port.SetOnError(counted("Error"));
  port.SetOnRxChar(counted("RxChar"));
}

}  // namespace corvane_test

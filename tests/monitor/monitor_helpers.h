// Shared pieces of the monitor tests that run over the recording fake.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtl/synchronize.h"
#include "rtl/thread.h"
#include "serial/fake.h"
#include "serial/serial.h"
#include "wait.h"

namespace monitor_test {

using namespace std::chrono_literals;
using winapi::fake::Call;

// Waits until done() holds, serving synchronised calls like a message loop when pump is set.
// Returns false when it did not hold within the limit.
inline bool Eventually(const std::function<bool()>& done, bool pump = true,
                       std::chrono::milliseconds limit = 5s) {
  return corvane_test::WaitUntil(done, limit, [pump] {
    if (pump) rtl::CheckSynchronize();
  });
}

// Processor time the whole process has used, in milliseconds (std::clock measures wall time on
// Windows).
inline double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return 1000.0 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e6;
}

// Lets time pass while serving synchronised calls.
inline void PumpFor(std::chrono::milliseconds span) {
  corvane_test::WaitUntil([] { return false; }, span, [] { rtl::CheckSynchronize(); });
}

// The calls made on threads other than this one (the monitor's), as text, without the
// last-error queries.
inline std::vector<std::string> MonitorLines(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& c : calls) {
    if (c.thread != std::this_thread::get_id() && c.name != "GetLastError") {
      lines.push_back(c.ToString());
    }
  }
  return lines;
}

inline int Count(const std::vector<Call>& calls, const std::string& name, bool monitor) {
  int n = 0;
  for (const Call& c : calls) {
    if (c.name == name && (c.thread != std::this_thread::get_id()) == monitor) ++n;
  }
  return n;
}

inline int MonitorCount(const std::string& name) {
  return Count(winapi::fake::Calls(), name, true);
}

// Index of the first call matching pred, or -1.
inline int IndexOf(const std::vector<Call>& calls, const std::function<bool(const Call&)>& pred) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (pred(calls[i])) return static_cast<int>(i);
  }
  return -1;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Every fake test starts from a clean fake and ends without misuse of the services.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A monitor that an earlier Close did not wait for may still be on its way out, about to
    // close events whose numbers the reset fake would give out again.
    ASSERT_TRUE(Eventually([] { return rtl::TThread::HandedOverRunning() == 0; }));
    winapi::fake::Reset();
  }
  void TearDown() override {
    EXPECT_TRUE(winapi::fake::Misuses().empty()) << Joined(winapi::fake::Misuses());
  }
};

}  // namespace monitor_test

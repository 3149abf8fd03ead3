// Shared pieces of the monitor tests that run over the recording fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_fixture.h"
#include "process_usage.h"
#include "rtl/synchronize.h"
#include "serial/fake.h"
#include "serial/serial.h"
#include "wait_until.h"

namespace monitor_test {

using namespace std::chrono_literals;
using winapi::fake::Call;

using corvane_test::FakeTest;
using corvane_test::ProcessCpuTime;
using corvane_test::WaitOut;
using corvane_test::WaitUntil;

// The calls made on threads other than this one (the monitor's), as text, without the
// last-error queries.
inline std::vector<std::string> MonitorLines(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& c : calls) {
    if (c.thread != std::this_thread::get_id() &&
        c.service != winapi::fake::Service::GetLastError) {
      lines.push_back(c.ToString());
    }
  }
  return lines;
}

inline int Count(const std::vector<Call>& calls, winapi::fake::Service service, bool monitor) {
  int n = 0;
  for (const Call& c : calls) {
    if (c.service == service && (c.thread != std::this_thread::get_id()) == monitor) ++n;
  }
  return n;
}

inline int MonitorCount(winapi::fake::Service service) {
  return Count(winapi::fake::Calls(), service, true);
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

}  // namespace monitor_test

// A sweep of failures over the recording fake: one scenario run again and again, its first,
// second, third ... counted service call failed in turn, up to the first run that makes fewer
// calls than the one to fail (one past the last). Each run must end, close every handle the fake
// gave out and misuse nothing; the scenario itself says what was wrong with its outcome.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_fixture.h"
#include "process_usage.h"
#include "rtl/synchronize.h"
#include "serial/fake.h"
#include "wait_until.h"

namespace corvane_test {

struct SweepOptions {
  winapi::DWORD error = winapi::ERROR_GEN_FAILURE;  // what every failed call reports
  std::vector<winapi::fake::Service> uncounted;     // calls whose number depends on time
  std::chrono::milliseconds hangAfter = 10s;        // a run still going then is a hang
  std::uint64_t mostCalls = 400;                    // a scenario that never ends its calls
};

// One run: which call failed, and what the scenario found wrong with its outcome.
struct SweepRun {
  std::uint64_t failAt = 0;
  std::optional<winapi::fake::Call> failed;  // set once the run is over
  std::vector<std::string> wrong;
};

// What the sweep came to, for the test's output and its checks.
struct SweepTable {
  std::string scenario;
  std::uint64_t calls = 0;  // counted calls of a run that nothing failed
  std::uint64_t runs = 0;
  std::uint64_t hangs = 0;
  std::uint64_t leaks = 0;
  std::uint64_t wrongOutcomes = 0;
};

// The message and code Open raises when `failed` was the failed call, for a port named
// `device`; nothing for a failed call that Open does not raise for.
struct OpenError {
  std::string message;
  std::int32_t code;
};
inline std::optional<OpenError> ExpectedOpenError(const std::string& device,
                                                  const std::optional<winapi::fake::Call>& failed,
                                                  winapi::DWORD error) {
  using winapi::fake::Service;
  static const std::vector<std::pair<Service, std::string>> texts = {
      {Service::CreateFileA, "Error accessing specified device"},
      {Service::GetFileType, "Invalid device handle, access denied"},
      {Service::SetCommState, "Error updating DataControlBlock"},
      {Service::SetupComm, "Error initializing Read/Write Buffers"},
      {Service::SetCommTimeouts, "Error updating CommTimeouts"},
  };
  if (!failed) return std::nullopt;
  for (const auto& [service, text] : texts) {
    if (service != failed->service) continue;
    // A failed type query leaves the answer "not a character device", which has no code.
    const std::int32_t code =
        service == Service::GetFileType ? -1 : static_cast<std::int32_t>(error);
    return OpenError{device + ":" + text + " (Error: " + std::to_string(code) + ") ", code};
  }
  return std::nullopt;
}

// Whether `failed` was a call whose failure leaves a request to the closing of the device, which
// ends it (its record is kept until then): a refused mask that was to end the monitor's wait, a
// refused abort of a transfer, a failed look for a transfer's end. Only then is a close with a
// request pending meant.
inline bool LeftToTheClosing(const std::optional<winapi::fake::Call>& failed) {
  using winapi::fake::Service;
  if (!failed || failed->args.empty()) return false;
  switch (failed->service) {
    case Service::SetCommMask:
      return failed->args[0] == 0;
    case Service::PurgeComm:
      return (failed->args[0] & (winapi::PURGE_TXABORT | winapi::PURGE_RXABORT)) != 0;
    case Service::WaitForMultipleObjects:
      return failed->args[0] == 1;
    default:
      return false;
  }
}

// Waits for every monitor still on its way out (its handles are closed on its own thread).
inline bool NoBodyOnItsWayOut() { return AwaitOnlyTheStartingThreads(10s, rtl::CheckSynchronize); }

// Runs scenario (on this thread, which is the main thread) once per failed call. Every fault is
// reported as a test failure naming the call; the table is printed and returned.
inline SweepTable Sweep(const std::string& name, const SweepOptions& options,
                        const std::function<void(SweepRun&)>& scenario) {
  namespace fake = winapi::fake;
  SweepTable table{name};
  for (std::uint64_t n = 1; n <= options.mostCalls; ++n) {
    EXPECT_TRUE(NoBodyOnItsWayOut()) << name << ": a monitor never ended before call " << n;
    fake::Reset();
    fake::FailNthCall(n, options.error, options.uncounted);
    SweepRun run;
    run.failAt = n;

    // A run that has not ended in time is a hang; it is let out, and the sweep goes on.
    const bool hung = !ReturnsWithin(options.hangAfter, [&] { scenario(run); });

    // A monitor whose handler closed its port closes its events on its own thread, after the
    // scenario may have returned: the run's calls, the failed one among them, are all made only
    // once it has ended.
    if (!NoBodyOnItsWayOut()) run.wrong.push_back("a monitor did not end");
    run.failed = fake::NthCallFailed();
    const std::string call = "call " + std::to_string(n) +
                             (run.failed ? " (" + run.failed->ToString() + ")"
                                         : std::string(" (none: one past the last)"));
    std::vector<std::string> open = fake::OpenHandles();
    // The one handle whose closing was the failed call stays open: nothing else could close it.
    if (run.failed && run.failed->service == fake::Service::CloseHandle)
      std::erase(open, fake::HandleName(run.failed->handle));
    for (const std::string& misuse : fake::Misuses()) {
      if (LeftToTheClosing(run.failed) &&
          misuse == "CloseHandle: device closed while a request was pending")
        continue;
      run.wrong.push_back("misuse: " + misuse);
    }
    fake::FailNthCall(0, options.error);
    ++table.runs;
    if (hung) {
      ++table.hangs;
      ADD_FAILURE() << name << ", " << call << ": the run did not end";
    }
    if (!open.empty()) {
      ++table.leaks;
      std::string names;
      for (const std::string& handle : open) names += " " + handle;
      ADD_FAILURE() << name << ", " << call << ": left open:" << names;
    }
    if (!run.wrong.empty()) {
      ++table.wrongOutcomes;
      for (const std::string& what : run.wrong)
        ADD_FAILURE() << name << ", " << call << ": " << what;
    }
    if (!run.failed) {
      table.calls = n - 1;
      break;
    }
  }
  EXPECT_GT(table.calls, 0u) << name << ": never ran past its last call";
  fake::Reset();
  std::printf("sweep %-28s calls %3llu  runs %3llu  hangs %llu  leaks %llu  wrong outcomes %llu\n",
              name.c_str(), static_cast<unsigned long long>(table.calls),
              static_cast<unsigned long long>(table.runs),
              static_cast<unsigned long long>(table.hangs),
              static_cast<unsigned long long>(table.leaks),
              static_cast<unsigned long long>(table.wrongOutcomes));
  return table;
}

}  // namespace corvane_test

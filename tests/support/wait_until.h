// Waiting in a test for something another thread brings about, with a time limit; a wait on the
// main thread may serve its synchronised calls meanwhile, as a message loop would (pass
// rtl::CheckSynchronize as the step between polls).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane_test {

using namespace std::chrono_literals;

// Polls done() every millisecond until it holds, running between() before each pause. Returns
// false when done() did not hold within the limit.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s,
                      const std::function<void()>& between = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets span pass while running between() every millisecond: for checks that nothing happens.
inline void WaitOut(std::chrono::milliseconds span, const std::function<void()>& between = {}) {
  WaitUntil([] { return false; }, span, between);
}

}  // namespace corvane_test

// A program's own event loop and the main thread's queue: the wait handle is ready exactly while
// a synchronised call waits, and ServeSynchronizeFor waits for one and serves it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rtl/synchronize.h"

#ifdef _WIN32
#include "windows_include.h"
#else
#include <poll.h>
#endif

namespace {

using namespace std::chrono_literals;

// Whether the handle becomes ready within timeout, waited on as a program's loop would.
bool WaitReady(rtl::SynchronizeHandle handle, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  return WaitForSingleObject(handle, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
#else
  pollfd entry{handle, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) == 1 && (entry.revents & POLLIN);
#endif
}

class SynchronizeWait : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = rtl::SynchronizeWaitHandle();
    rtl::CheckSynchronize();
    ASSERT_FALSE(WaitReady(handle_, 0ms)) << "ready with nothing queued";
  }
  rtl::SynchronizeHandle handle_{};
};

// Several callers at once: the handle stays ready until one CheckSynchronize has run them all,
// and is not ready afterwards.
TEST_F(SynchronizeWait, ReadyWhileCallsWaitAndUnreadyOnceServed) {
  for (const int callers : {1, 3}) {
    std::atomic<int> ran{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([&] { rtl::Synchronize([&] { ++ran; }); });
    int served = 0;
    while (served < callers) {
      ASSERT_TRUE(WaitReady(handle_, 10000ms)) << "not ready with a call queued";
      ASSERT_TRUE(rtl::CheckSynchronize()) << "ready, yet nothing to run";
      served = ran.load();
    }
    threads.clear();
    EXPECT_EQ(ran.load(), callers);
    EXPECT_FALSE(WaitReady(handle_, 0ms)) << "still ready after every call was served";
  }
}

// The same handle for the whole program.
TEST_F(SynchronizeWait, OneHandleForTheProgram) {
  EXPECT_EQ(rtl::SynchronizeWaitHandle(), handle_);
}

// Without a call it waits its time and runs nothing; with one queued it returns having run it.
TEST_F(SynchronizeWait, ServeSynchronizeForWaitsAndServes) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rtl::ServeSynchronizeFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  std::atomic<bool> ran{false};
  std::jthread caller([&] {
    std::this_thread::sleep_for(20ms);
    rtl::Synchronize([&] { ran = true; });
  });
  EXPECT_TRUE(rtl::ServeSynchronizeFor(10000ms));
  EXPECT_TRUE(ran.load());
  caller.join();
  EXPECT_FALSE(WaitReady(handle_, 0ms));
}

}  // namespace

// Events, the wait on several of them, the handle table and the errno translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pty_support.h"
#include "serial/posix_internal.h"

namespace {

using namespace winapi;
using namespace std::chrono_literals;

// The events of one test, closed again at its end.
class Events {
 public:
  // Creates a manual-reset, unnamed event and keeps it for the destructor. The order of the calls
  // is the order in All(), so the nth event added has index n - 1 in a wait on that array. A
  // failed creation is recorded, but the null handle is still stored and returned.
  HANDLE Add(bool signalled) {
    HANDLE event = CreateEventA(nullptr, TRUE, signalled, nullptr);
    EXPECT_NE(event, nullptr);
    handles_.push_back(event);
    return event;
  }
  ~Events() {
    for (HANDLE event : handles_) CloseHandle(event);
  }
  const std::vector<HANDLE>& All() const { return handles_; }

 private:
  std::vector<HANDLE> handles_;
};

// Polls with a zero timeout, so it never blocks. False covers both WAIT_TIMEOUT and WAIT_FAILED: a
// handle that is no longer valid also reads as not signalled.
bool Signalled(HANDLE event) {
  return WaitForMultipleObjects(1, &event, FALSE, 0) == WAIT_OBJECT_0;
}

TEST(PosixEvents, WaitForMultipleObjectsSemantics) {
  struct Case {
    const char* name;
    // The initial state of each event in index order; its size is also the number of handles
    // waited on.
    std::vector<bool> signalled;
    DWORD expected;
  };
  const Case cases[] = {
      {"the signalled one of two", {false, true}, WAIT_OBJECT_0 + 1},
      {"both signalled: the first", {true, true}, WAIT_OBJECT_0},
      {"nothing signalled times out", {false, false}, WAIT_TIMEOUT},
      {"one event", {true}, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the events of one case are closed before the next begins.
    Events events;
    for (bool signalled : c.signalled) events.Add(signalled);
    const auto count = static_cast<DWORD>(events.All().size());
    EXPECT_EQ(WaitForMultipleObjects(count, events.All().data(), FALSE, 0), c.expected);
    // The wait takes no signal: a manual-reset event stays as it was.
    for (std::size_t i = 0; i < c.signalled.size(); ++i)
      EXPECT_EQ(Signalled(events.All()[i]), c.signalled[i]) << "event " << i;
  }
}

TEST(PosixEvents, ATimeOutIsKept) {
  Events events;
  const HANDLE pair[] = {events.Add(false), events.Add(false)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 100), WAIT_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  // Asks for slightly less than the 100 ms requested, to tolerate timer rounding. The upper bound
  // is loose, so that a busy machine doesn't fail the test.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 5s);
}

TEST(PosixEvents, SetEventWakesAWaiterOnAnotherThread) {
  Events events;
  const HANDLE pair[] = {events.Add(false), events.Add(false)};
  auto waiter = std::async(std::launch::async,
                           [&] { return WaitForMultipleObjects(2, pair, FALSE, INFINITE); });
  // Neither event is signalled yet, so the wait must still be running. Should the thread not have
  // reached it within 50 ms, the test still holds, because a manual-reset event keeps its signal
  // until the wait looks.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(SetEvent(pair[1]));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), WAIT_OBJECT_0 + 1);
}

// The monitor and the thread that awaits its end may both wait for the close event.
TEST(PosixEvents, OneSignalReleasesEveryWaiter) {
  Events events;
  const HANDLE event = events.Add(false);
  std::atomic<int> woken{0};
  // Zero means that the thread has not yet published its id.
  std::atomic<long> ids[3] = {0, 0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      ids[i] = serialtest::ThisThreadId();
      // The limit is finite so that a waiter the signal misses still ends and can be joined; it
      // then shows as a count below 3.
      if (WaitForMultipleObjects(1, &event, FALSE, 5000) == WAIT_OBJECT_0) ++woken;
    });
  // All three are asleep in their wait before the one signal.
  const auto asleep = [](const std::atomic<long>& id) {
    // The id is tested first, so AsleepInPoll is never asked about thread 0.
    return id.load() != 0 && serialtest::AsleepInPoll(id.load());
  };
  ASSERT_TRUE(serialtest::WaitUntil([&] { return std::all_of(ids, ids + 3, asleep); }, 5s));
  ASSERT_TRUE(SetEvent(event));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(Signalled(event));
}

TEST(PosixEvents, BadRequestsFail) {
  Events events;
  const HANDLE good = events.Add(true);
  // Created signalled and closed at once, leaving a stale value. In the first case below it
  // follows a signalled handle, so the wait has to check the whole array before it may report
  // index 0.
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char* name;
    std::vector<HANDLE> handles;
    // Kept apart from handles.size(), so that "no handles" can pass a valid array with a count of
    // 0.
    DWORD count;
    BOOL waitAll;
    DWORD error;
  };
  const Case cases[] = {
      {"closed handle", {good, closed}, 2, FALSE, ERROR_INVALID_HANDLE},
      {"invalid handle value", {INVALID_HANDLE_VALUE}, 1, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", {nullptr}, 1, FALSE, ERROR_INVALID_HANDLE},
      {"made-up handle", {reinterpret_cast<HANDLE>(0x7777)}, 1, FALSE, ERROR_INVALID_HANDLE},
      {"no handles", {good}, 0, FALSE, ERROR_INVALID_PARAMETER},
      {"more than 64 handles", std::vector<HANDLE>(65, good), 65, FALSE, ERROR_INVALID_PARAMETER},
      {"more than two handles", {good, good, good}, 3, FALSE, ERROR_INVALID_PARAMETER},
      {"wait for all", {good}, 1, TRUE, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.waitAll, 0), WAIT_FAILED)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Waiting for any of one event named twice is well-formed.
  const HANDLE twice[] = {good, good};
  // Both entries are signalled, and the lower index is reported.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);

  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr) << "an auto-reset event";
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(PosixEvents, AnEventClosedDuringAWaitStaysValidForThatWait) {
  // Held outside Events because the test itself closes it in the middle of the wait.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<long> id{0};
  auto waiter = std::async(std::launch::async, [&] {
    id = serialtest::ThisThreadId();
    // The 500 ms must outlast the check that this thread is asleep and the CloseHandle that
    // follows, or the event would not be closed during the wait.
    return WaitForMultipleObjects(1, &event, FALSE, 500);
  });
  ASSERT_TRUE(serialtest::WaitUntil(
      [&] { return id.load() != 0 && serialtest::AsleepInPoll(id.load()); }, 5s));
  ASSERT_TRUE(CloseHandle(event));
  // Closing the handle neither wakes the waiter nor turns its result into WAIT_FAILED; the wait
  // runs to its full time.
  EXPECT_EQ(waiter.get(), WAIT_TIMEOUT);
}

TEST(PosixHandles, ValuesAreNeverNullOrInvalidAndNeverComeBackAfterClose) {
  // Holds every value given out, closed or not, while the vector below holds just those still to
  // be closed.
  std::set<HANDLE> seen;
  std::vector<HANDLE> open;
  for (int i = 0; i < 200; ++i) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(event, INVALID_HANDLE_VALUE);
    // Also as the 32-bit value a component may keep it in.
    ASSERT_NE(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(event)), -1);
    ASSERT_TRUE(seen.insert(event).second) << "handle value given out twice";
    open.push_back(event);
    // True for i = 0, 3, ... 198: 67 events are closed here and 133 stay open until the loop ends.
    if (i % 3 == 0) {  // close some at once, so slots are reused
      ASSERT_TRUE(CloseHandle(event));
      open.pop_back();
    }
  }
  for (HANDLE event : open) ASSERT_TRUE(CloseHandle(event));
  // By now all 200 are closed, so each value must be refused, including those whose slots were
  // taken again.
  for (HANDLE event : seen) {
    EXPECT_FALSE(SetEvent(event)) << "a closed handle still works";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(CloseHandle(*seen.begin()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(PosixHandles, ManyThreadsCreateUseAndCloseAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Each thread uses only its own event, so a failure here means that the threads disturbed
        // each other in the handle table. The chain stops at the first failing call, so a round
        // counts at most once.
        if (!SetEvent(event) || WaitForMultipleObjects(1, &event, FALSE, 0) != WAIT_OBJECT_0 ||
            !CloseHandle(event))
          ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(PosixErrors, ErrnoTranslation) {
  // EAGAIN and EWOULDBLOCK are the same number on Linux, so their rows must agree.
  const std::pair<int, DWORD> table[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENXIO, ERROR_FILE_NOT_FOUND},
      {ENODEV, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBUSY, ERROR_ACCESS_DENIED},
      {EAGAIN, ERROR_ACCESS_DENIED},
      {EWOULDBLOCK, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EIO, ERROR_GEN_FAILURE},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {ENOTTY, ERROR_NOT_SUPPORTED},
      {EPIPE, ERROR_BROKEN_PIPE},
      {EXDEV, ERROR_GEN_FAILURE},
  };
  for (const auto& [error, code] : table)
    EXPECT_EQ(posix::ErrorFromErrno(error), code) << "errno " << error;
}

}  // namespace

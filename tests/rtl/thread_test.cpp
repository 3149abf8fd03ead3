// The thread facility: suspended creation, the synchronised call, waiting for a thread's end,
// the body's exception, priorities and handing a thread over to itself.
#include "rtl/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_usage.h"
#include "rtl/synchronize.h"
#include "wait_until.h"

#ifdef _WIN32
#include "windows_include.h"
#endif
#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>

#endif

namespace {

using namespace std::chrono_literals;
using corvane_test::WaitUntil;

// A thread whose body is given as a function.
class BodyThread : public rtl::TThread {
 public:
  using Body = std::function<void(BodyThread&)>;
  explicit BodyThread(Body body, std::atomic<bool>* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  // The body uses body_, so the thread must end before body_ goes.
  ~BodyThread() override {
    if (!Suspended() && !Finished()) {
      Terminate();
      WaitFor();
    }
    if (destroyed_ != nullptr) destroyed_->store(true);
    if (destroyedCount_ != nullptr) ++*destroyedCount_;
  }
  using rtl::TThread::Synchronize;
  // Counts the destruction as well: a thread must be freed exactly once.
  void SetOnDestroyed(std::atomic<int>* count) { destroyedCount_ = count; }

 protected:
  void Execute() override { body_(*this); }

 private:
  Body body_;
  std::atomic<bool>* destroyed_;
  std::atomic<int>* destroyedCount_ = nullptr;
};

#ifdef __linux__
using corvane_test::ThisThreadId;
using corvane_test::ThreadCount;
int NiceOf(long tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
#endif

TEST(ThreadLifecycle, NeverResumedThreadDoesNotRunAndEndsCleanly) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
#ifdef __linux__
  const int tasksBefore = ThreadCount();
#endif
  {
    BodyThread thread([&](BodyThread&) { ran = true; }, &destroyed);
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(thread.Finished());
#ifdef __linux__
    EXPECT_EQ(ThreadCount(), tasksBefore);  // no platform thread exists for a suspended one
#endif
    thread.WaitFor();  // nothing to wait for
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
}

TEST(ThreadLifecycle, ResumeRunsTheBodyOnceOnAnotherThread) {
  std::atomic<int> runs{0};
  std::thread::id bodyThread;
  BodyThread thread([&](BodyThread&) {
    bodyThread = std::this_thread::get_id();
    ++runs;
  });
  thread.Resume();
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.Suspended());
  EXPECT_EQ(runs, 1);
  EXPECT_NE(bodyThread, std::this_thread::get_id());
  EXPECT_FALSE(thread.FatalException());
}

// The system's id of the calling thread; unlike std::thread::id, not handed on at once to the
// next thread created after this one has ended.
long PlatformThreadId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentThreadId());
#else
  return corvane_test::ThisThreadId();
#endif
}

TEST(ThreadLifecycle, BodiesThatRunAtTheSameTimeEachGetAThread) {
  // Each one waits for the other to start.
  std::atomic<int> started{0};
  std::vector<long> ids(2);
  std::vector<std::unique_ptr<BodyThread>> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.push_back(std::make_unique<BodyThread>([&, i](BodyThread& self) {
      ids[i] = PlatformThreadId();
      ++started;
      while (started.load() < 2 && !self.Terminated()) std::this_thread::sleep_for(1ms);
    }));
    threads.back()->Resume();
  }
  for (auto& thread : threads) {
    ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }, 5s, rtl::CheckSynchronize));
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(ThreadLifecycle, DestroyingARunningThreadTerminatesAndAwaitsIt) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawTerminated{false};
  std::atomic<bool> bodyLeft{false};
  {
    auto thread = std::make_unique<BodyThread>([&](BodyThread& self) {
      started = true;
      while (!self.Terminated()) std::this_thread::sleep_for(1ms);
      sawTerminated = true;
      bodyLeft = true;
    });
    thread->Resume();
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }, 5s, rtl::CheckSynchronize));
    EXPECT_FALSE(thread->Terminated());
  }
  EXPECT_TRUE(sawTerminated);
  EXPECT_TRUE(bodyLeft);
}

TEST(ThreadLifecycle, ExceptionLeavingTheBodyFinishesTheThreadAndIsKept) {
  BodyThread thread([](BodyThread&) { throw rtl::Exception("body failed"); });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  ASSERT_TRUE(thread.FatalException());
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "body failed");
  }
}

TEST(ThreadLifecycle, WaitingForItselfIsRefused) {
  std::string message;
  BodyThread thread([&](BodyThread& self) {
    try {
      self.WaitFor();
    } catch (const rtl::EThread& e) {
      message = e.what();
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(message, "A thread cannot wait for its own end");

  // A body on the platform thread an ended body left behind waits for that one as for any
  // other: it has ended.
  bool refused = false;
  BodyThread next([&](BodyThread&) {
    try {
      thread.WaitFor();
    } catch (const rtl::EThread&) {
      refused = true;
    }
  });
  next.Resume();
  next.WaitFor();
  EXPECT_FALSE(refused);
}

TEST(Synchronize, RunsOnTheMainThreadWhileTheCallerIsBlocked) {
  std::atomic<bool> pastCall{false};
  std::atomic<bool> done{false};
  bool ranOnMain = false;
  bool callerWasBlocked = false;
  BodyThread thread([&](BodyThread&) {
    BodyThread::Synchronize([&] {
      ranOnMain = rtl::IsMainThread();
      // A caller that did not block would have gone past its call by now.
      std::this_thread::sleep_for(60ms);
      callerWasBlocked = !pastCall.load();
    });
    pastCall = true;
    done = true;
  });
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s, rtl::CheckSynchronize));
  thread.WaitFor();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(callerWasBlocked);
}

TEST(Synchronize, CallsFromTheMainThreadRunAtOnce) {
  bool ran = false;
  BodyThread::Synchronize([&] { ran = rtl::IsMainThread(); });
  EXPECT_TRUE(ran);
}

TEST(Synchronize, ExceptionIsRaisedAgainInTheCaller) {
  std::string caught;
  bool caughtOffMain = false;
  BodyThread thread([&](BodyThread&) {
    try {
      BodyThread::Synchronize([] { throw rtl::ERangeError(); });
    } catch (const rtl::ERangeError& e) {
      caught = e.what();
      caughtOffMain = !rtl::IsMainThread();
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(caught, "Range check error");
  EXPECT_TRUE(caughtOffMain);
  EXPECT_FALSE(thread.FatalException());
}

TEST(Synchronize, UncaughtExceptionFromACallEndsTheBody) {
  std::atomic<bool> afterCall{false};
  BodyThread thread([&](BodyThread&) {
    BodyThread::Synchronize([] { throw rtl::Exception("handler failed"); });
    afterCall = true;
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_FALSE(afterCall);
  ASSERT_TRUE(thread.FatalException());
  try {
    std::rethrow_exception(thread.FatalException());
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "handler failed");
  }
}

TEST(WaitFor, OnTheMainThreadServesSynchronisedCalls) {
  std::vector<int> served;
  BodyThread thread([&](BodyThread&) {
    for (int i = 0; i < 3; ++i) BodyThread::Synchronize([&, i] { served.push_back(i); });
  });
  thread.Resume();
  // No pumping here: only WaitFor can serve the calls, else this never returns.
  thread.WaitFor();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(thread.Finished());
}

// WaitFor on the main thread sleeps until a call is queued or the body ends. A call queued, or
// the body's end, just as it goes to sleep must still wake it: a lost wake-up hangs here.
TEST(WaitFor, OnTheMainThreadWakesForEveryCallAndForTheEnd) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> micros(50, 500);
  int served = 0;
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    const auto pause = std::chrono::microseconds(micros(random));
    const bool call = round % 2 == 0;
    BodyThread thread([&served, pause, call](BodyThread&) {
      std::this_thread::sleep_for(pause);
      if (call) BodyThread::Synchronize([&served] { ++served; });
    });
    thread.Resume();
    thread.WaitFor();
    ASSERT_TRUE(thread.Finished());
  }
  EXPECT_EQ(served, kRounds / 2);
}

TEST(Synchronize, WakesTheMainThreadLoopOncePerCall) {
  std::atomic<int> wakeups{0};
  rtl::SetMainThreadWakeup([&] { ++wakeups; });
  bool served = false;
  BodyThread thread([&](BodyThread&) { BodyThread::Synchronize([&] { served = true; }); });
  thread.Resume();
  thread.WaitFor();
  rtl::SetMainThreadWakeup(nullptr);
  EXPECT_TRUE(served);
  // The queue woke the (absent) message loop once; WaitFor served the call without it.
  EXPECT_EQ(wakeups, 1);
}

TEST(Synchronize, CallsQueuedBySeveralThreadsRunOldestFirst) {
  // The wake-up hook runs once a call is queued: the next thread is started only then, so the
  // queue's order is known before the main thread looks at it once.
  std::atomic<int> queued{0};
  rtl::SetMainThreadWakeup([&] { ++queued; });
  std::vector<int> served;
  std::vector<std::unique_ptr<BodyThread>> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<BodyThread>([&served, i](BodyThread&) {
      BodyThread::Synchronize([&served, i] { served.push_back(i); });
    }));
    threads.back()->Resume();
    ASSERT_TRUE(WaitUntil([&] { return queued.load() == i + 1; }, 5s));
  }
  rtl::SetMainThreadWakeup(nullptr);
  EXPECT_TRUE(rtl::CheckSynchronize());
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  for (auto& thread : threads) thread->WaitFor();
}

TEST(WaitFor, OffTheMainThreadJoinsWhileTheMainThreadPumps) {
  std::atomic<bool> waited{false};
  bool served = false;
  BodyThread thread([&](BodyThread&) {
    std::this_thread::sleep_for(20ms);
    BodyThread::Synchronize([&] { served = true; });
  });
  thread.Resume();
  std::thread waiter([&] {
    thread.WaitFor();
    waited = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return waited.load(); }, 5s, rtl::CheckSynchronize));
  waiter.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(thread.Finished());
}

TEST(FreeWhenFinished, ThreadBlockedInACallIsFreedAfterItsEnd) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> inCall{false};
  auto thread = std::make_unique<BodyThread>(
      [&](BodyThread&) { BodyThread::Synchronize([&] { inCall = true; }); }, &destroyed);
  thread->Resume();
  // Let go while its call waits for this thread; serving the call lets it end and free itself.
  rtl::TThread::FreeWhenFinished(std::move(thread));
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, 5s, rtl::CheckSynchronize));
  EXPECT_TRUE(inCall);
}

// The body's end and the owner's letting go meet under the thread's lock, at every moment: a
// body that ends while the main thread waits for it or hands it over. Waited for, its exception
// is there once WaitFor returns; handed over, it is freed exactly once, by whichever side comes
// last. Without the lock the two sides race on what the end leaves behind (the thread
// sanitizer reports it; without it, a thread is freed twice or never).
TEST(ThreadEnd, MeetsTheOwnerUnderTheThreadsLockAtEveryMoment) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> spin(0, 2000);
  ASSERT_TRUE(corvane_test::AwaitOnlyTheStartingThreads(5s));  // counts them, before any is started
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int spins = spin(random);
    const auto body = [spins](BodyThread&) {
      for (volatile int i = 0; i < spins;) i = i + 1;
      throw rtl::Exception("ended");
    };
    BodyThread waited(body);
    waited.Resume();
    waited.WaitFor();
    EXPECT_TRUE(waited.Finished());
    EXPECT_TRUE(waited.FatalException() != nullptr);

    std::atomic<int> destroyed{0};
    std::atomic<bool> flag{false};
    auto handed = std::make_unique<BodyThread>(body, &flag);
    handed->SetOnDestroyed(&destroyed);
    handed->Resume();
    for (volatile int i = 0; i < spin(random);) i = i + 1;
    rtl::TThread::FreeWhenFinished(std::move(handed));
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() > 0; }, 5s));
    // Its platform thread gone too: a second free would have come before.
    ASSERT_TRUE(corvane_test::AwaitOnlyTheStartingThreads(5s));
    EXPECT_EQ(destroyed.load(), 1);
  }
}

TEST(FreeWhenFinished, FinishedOrNeverStartedThreadIsFreedAtOnce) {
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "finished" : "never started");
    std::atomic<bool> destroyed{false};
    auto thread = std::make_unique<BodyThread>([](BodyThread&) {}, &destroyed);
    if (start) {
      thread->Resume();
      ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }, 5s, rtl::CheckSynchronize));
    }
    rtl::TThread::FreeWhenFinished(std::move(thread));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(corvane_test::AwaitOnlyTheStartingThreads(5s));
  }
}

#ifdef __linux__
// Raising a level needs rights this process may or may not have; find out the way the facility
// does, on a thread of its own.
bool CanRaiseNiceBy(int steps) {
  bool permitted = false;
  std::thread probe([&] {
    const long tid = ThisThreadId();
    permitted = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(tid) - steps) == 0;
  });
  probe.join();
  return permitted;
}

TEST(Priority, IsTakenOverWhenTheThreadStarts) {
  struct Case {
    rtl::TThreadPriority priority;
    int offset;  // from the creating thread's nice value
  };
  const int base = NiceOf(ThisThreadId());
  const bool canRaise = CanRaiseNiceBy(10);
  for (const Case& c :
       {Case{rtl::TThreadPriority::Lowest, 10}, Case{rtl::TThreadPriority::Normal, 0},
        Case{rtl::TThreadPriority::Highest, -10}, Case{rtl::TThreadPriority::Normal, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.priority));
    int seen = 100;
    BodyThread thread([&](BodyThread&) { seen = NiceOf(ThisThreadId()); });
    thread.SetPriority(c.priority);
    EXPECT_EQ(thread.Priority(), c.priority);
    thread.Resume();
    thread.WaitFor();
    const int wanted = std::clamp(base + c.offset, -20, 19);
    EXPECT_EQ(seen, (c.offset < 0 && !canRaise) ? base : wanted);
  }
}

// Resume does not wait for the new thread to take its level: a level set at once after it
// reaches the body however the two meet, before or after the body's thread has started.
TEST(Priority, SetRightAfterResumeReachesTheBody) {
  const int base = NiceOf(ThisThreadId());
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> set{false};
    int seen = 100;
    BodyThread thread([&](BodyThread&) {
      while (!set.load()) std::this_thread::yield();
      seen = NiceOf(ThisThreadId());
    });
    thread.Resume();
    thread.SetPriority(rtl::TThreadPriority::Lowest);
    set = true;
    thread.WaitFor();
    ASSERT_EQ(seen, std::min(base + 10, 19));
  }
}

TEST(Priority, ChangesARunningThreadAtOnce) {
  std::atomic<long> tid{0};
  BodyThread thread([&](BodyThread& self) {
    tid = ThisThreadId();
    while (!self.Terminated()) std::this_thread::sleep_for(1ms);
  });
  thread.Resume();
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }, 5s, rtl::CheckSynchronize));
  const int before = NiceOf(tid);
  thread.SetPriority(rtl::TThreadPriority::Lowest);
  EXPECT_EQ(NiceOf(tid), std::min(before + 10, 19));
  thread.Terminate();
  thread.WaitFor();
}
#endif

}  // namespace

// What this process uses, for tests and benchmarks that bound it loosely: processor time and
// threads (the POSIX and the Windows backend) and, on Linux, its open descriptors and what one
// of its threads is doing: a test waits until another thread is really asleep in poll() rather
// than sleeping for "long enough".
#pragma once

#include <chrono>
#include <functional>

#include "wait_until.h"

namespace corvane_test {

// User and kernel time of the whole process together.
std::chrono::microseconds ProcessCpuTime();
// User and kernel time of the calling thread (POSIX).
std::chrono::microseconds ThreadCpuTime();
// Open file descriptors (Linux) and threads of this process; the thread count once no thread is
// still on its way out.
int OpenDescriptorCount();
int ThreadCount();
// The threads the process runs before a test has started one: counted at the first call, which
// a test makes before it starts any (the fixture over the fake does in its SetUp). Threads that
// a sanitizer or the test framework keep for themselves are among them.
int StartingThreads();

// Waits, running between() between looks, until the process runs no more threads than at its
// start (StartingThreads): a thread that frees itself at its end (a monitor whose handler closed
// its port) has ended, and let go of what it held, once it is no longer counted.
inline bool AwaitOnlyTheStartingThreads(std::chrono::milliseconds limit,
                                        const std::function<void()>& between = {}) {
  return WaitUntil([] { return ThreadCount() <= StartingThreads(); }, limit, between);
}

// The calling thread's system id, and for one such id: whether that thread is blocked in poll()
// or ppoll() now, and how often it has gone to sleep so far (Linux).
long ThisThreadId();
bool AsleepInPoll(long tid);
long TimesSlept(long tid);

}  // namespace corvane_test

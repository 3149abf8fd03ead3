// What this process uses, for tests and benchmarks that bound it loosely: processor time (the
// POSIX and the Windows backend) and, on Linux, its open descriptors and threads, and what one
// of its threads is doing: a test waits until another thread is really asleep in poll() rather
// than sleeping for "long enough".
#pragma once

#include <chrono>

namespace corvane_test {

// User and kernel time of the whole process together.
std::chrono::microseconds ProcessCpuTime();
// User and kernel time of the calling thread (POSIX).
std::chrono::microseconds ThreadCpuTime();
// Open file descriptors and threads of this process (Linux); the thread count once no thread is
// still on its way out.
int OpenDescriptorCount();
int ThreadCount();

// The calling thread's system id, and for one such id: whether that thread is blocked in poll()
// or ppoll() now, and how often it has gone to sleep so far (Linux).
long ThisThreadId();
bool AsleepInPoll(long tid);
long TimesSlept(long tid);

}  // namespace corvane_test

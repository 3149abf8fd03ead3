// What this process uses, for tests and benchmarks that bound it loosely: processor time (the
// POSIX and the Windows backend) and, on Linux, its open descriptors and threads.
#pragma once

#include <chrono>

namespace corvane_test {

// User and kernel time of the whole process together.
std::chrono::microseconds ProcessCpuTime();
// User and kernel time of the calling thread (POSIX).
std::chrono::microseconds ThreadCpuTime();
// Open file descriptors and threads of this process (Linux).
int OpenDescriptorCount();
int ThreadCount();

}  // namespace corvane_test

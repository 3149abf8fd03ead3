// The processor time this process has used, user and kernel together, in milliseconds.
// Kept apart from the tests: <windows.h> defines macros over the names of serial/serial.h.
#pragma once

#include <cstdint>

std::int64_t ProcessCpuMilliseconds();

// What every fuzz target shares: a check that stops the run with its reason, so that libFuzzer
// keeps the input that broke it, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

// The entry point libFuzzer calls, and replay_main.cpp outside a fuzzing build.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

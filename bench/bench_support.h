// Shared pieces of the benchmarks: statistics and a results table. Private port maps,
// pseudo-terminals and the processor-time reader come from tests/support.
//
// Every benchmark reaches ports only through a port map of its own (COMM_PORT_DIR pointing at a
// fresh temporary directory of comN links to pseudo-terminals), set before any port is named, so
// a COM name can never fall through to a serial port of the machine.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "port_map.h"
#include "process_usage.h"
#include "pseudo_terminal.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MicrosSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// ---------------------------------------------------------------------------------------------
// Statistics

struct Summary {
  double median = 0;
  double p99 = 0;
  double min = 0;
  double max = 0;
  std::size_t count = 0;
};

// Median (mean of the two middle values for an even count) and nearest-rank 99th percentile.
inline Summary Summarise(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.count = n;
  s.min = samples.front();
  s.max = samples.back();
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = samples[std::clamp<std::size_t>(rank, 1, n) - 1];
  return s;
}

// ---------------------------------------------------------------------------------------------
// Results table. Each row states the figure, its reference and its goal; run.sh collects the
// rows of every benchmark by their leading "| ".

enum class Verdict { Info, Met, Missed };

// The benchmark items; a table and each of its rows name the item they measure, and
// docs/benchmarks.md describes each item under its number.
enum class Item { Serial = 1, Scan = 2, Monitor = 3 };

inline std::string ItemNumber(Item item) { return std::to_string(static_cast<int>(item)); }

struct Row {
  std::vector<Item> items;  // what the figure measures: one item, or one more it also speaks for
  std::string figure;       // what was measured
  std::string median;       // formatted
  std::string p99 = "-";    // formatted, or "-"
  std::string comparison;   // e.g. "1.07x pyserial"
  std::string goal;         // e.g. "<= 1.00x pyserial"
  Verdict verdict = Verdict::Info;
};

inline Row MakeRow(Item item, std::string figure) {
  Row row;
  row.items = {item};
  row.figure = std::move(figure);
  return row;
}

inline std::string FormatMicros(double us) {
  char text[32];
  if (us < 10) {
    std::snprintf(text, sizeof text, "%.2f us", us);
  } else if (us < 1000) {
    std::snprintf(text, sizeof text, "%.1f us", us);
  } else if (us < 10'000'000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", us / 1e6);
  }
  return text;
}

// The range of a few runs, for figures too few for a percentile.
inline std::string FormatSpread(const Summary& s) {
  char text[48];
  if (s.max >= 1000) {
    std::snprintf(text, sizeof text, "%.1f-%.1f ms", s.min / 1000, s.max / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.1f-%.1f us", s.min, s.max);
  }
  return text;
}

inline std::string FormatRatio(double ratio, const std::string& against) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3fx %s", ratio, against.c_str());
  return text;
}

inline std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

inline Verdict Judge(bool met) { return met ? Verdict::Met : Verdict::Missed; }

class Table {
 public:
  Table(Item item, const std::string& title)
      : title_(std::string("[").append(ItemNumber(item)).append("] ").append(title)) {}

  void Add(Row row) { rows_.push_back(std::move(row)); }

  void Print() const {
    std::printf("\n%s (load average %s)\n", title_.c_str(), LoadAverage().c_str());
    PrintLine("#", "figure", "median", "p99 or spread", "measured vs reference", "goal", "result");
    for (const Row& r : rows_) {
      const char* verdict = r.verdict == Verdict::Met      ? "met"
                            : r.verdict == Verdict::Missed ? "MISSED"
                                                           : "info";
      std::string items;
      for (const Item item : r.items) {
        if (!items.empty()) items += ',';
        items += ItemNumber(item);
      }
      PrintLine(items, r.figure, r.median, r.p99, r.comparison, r.goal, verdict);
    }
    std::fflush(stdout);
  }

  // The one-minute load average: the figures are only as quiet as the machine was.
  static std::string LoadAverage() {
    std::string text = "?";
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
      char first[32] = {};
      if (std::fscanf(file, "%31s", first) == 1) text = first;
      std::fclose(file);
    }
    return text;
  }

 private:
  static void PrintLine(const std::string& item, const std::string& figure,
                        const std::string& median, const std::string& p99,
                        const std::string& comparison, const std::string& goal,
                        const std::string& verdict) {
    std::printf("| %-3s | %-50s | %-10s | %-16s | %-33s | %-20s | %-6s |\n", item.c_str(),
                figure.c_str(), median.c_str(), p99.c_str(), comparison.c_str(), goal.c_str(),
                verdict.c_str());
  }

  std::string title_;
  std::vector<Row> rows_;
};

// ---------------------------------------------------------------------------------------------
// Files and ports

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] inline void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Runs body count times and returns each run's time in microseconds.
template <typename Body>
std::vector<double> TimeEach(std::size_t count, Body&& body) {
  std::vector<double> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(MicrosSince(start, Clock::now()));
  }
  return samples;
}

inline void Append(std::vector<double>& to, const std::vector<double>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace bench

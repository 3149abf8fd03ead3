// The benchmarks' command line and main: one option parser and one wrapper that turns a wrong
// command line, --help and a failure into the same words and exit statuses in every benchmark.
//
//   exit 0   the benchmark ran (its goals may still be missed: the table says so)
//   exit 1   it could not run (a port, a child, a display failed)
//   exit 2   a wrong command line; the usage follows the message on stderr
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A command line the benchmark cannot take.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One option: "--name VALUE" when it has a value, "--name" alone when it is a switch, or the one
// bare argument when its name does not start with "--" (the name then only shows in the usage).
struct Option {
  std::string name;
  std::string value;  // what the usage calls the value; empty for a switch
  std::function<void(const std::string& text)> take;
};

// The value of option name read as a whole number no smaller than least; throws UsageError
// otherwise.
inline std::size_t WholeNumber(const std::string& name, const std::string& text,
                               std::size_t least) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || value < least) {
    throw UsageError(name + " needs a whole number of at least " + std::to_string(least) +
                     ", not \"" + text + "\"");
  }
  return static_cast<std::size_t>(value);
}

// The value of option name read as a number above zero; throws UsageError otherwise.
inline double PositiveNumber(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(value > 0)) {
    throw UsageError(name + " needs a number above 0, not \"" + text + "\"");
  }
  return value;
}

// An option whose value is a whole number no smaller than least, stored into into.
inline Option CountOption(std::string name, std::string value, std::size_t& into,
                          std::size_t least = 1) {
  return {name, std::move(value),
          [name, &into, least](const std::string& text) { into = WholeNumber(name, text, least); }};
}

// An option whose value is a number above zero, stored into into.
inline Option NumberOption(std::string name, std::string value, double& into) {
  return {name, std::move(value),
          [name, &into](const std::string& text) { into = PositiveNumber(name, text); }};
}

// A switch that sets into.
inline Option SwitchOption(std::string name, bool& into) {
  return {std::move(name), {}, [&into](const std::string&) { into = true; }};
}

inline bool IsBare(const Option& option) { return option.name.rfind("--", 0) != 0; }

// "usage: program [--rounds R] [--empty-mask] [N]".
inline std::string UsageLine(const std::string& program, const std::vector<Option>& options) {
  std::string line = "usage: " + program;
  for (const Option& option : options) {
    line += " [" + option.name;
    if (!IsBare(option) && !option.value.empty()) line += " " + option.value;
    line += "]";
  }
  return line;
}

// Hands every argument to its option; throws UsageError for an unknown option, a missing value
// or a second bare argument.
inline void ParseOptions(int argc, char** argv, const std::vector<Option>& options) {
  const Option* bare = nullptr;
  for (const Option& option : options) {
    if (IsBare(option)) bare = &option;
  }
  bool bareTaken = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--", 0) != 0) {
      if (bare == nullptr || bareTaken) throw UsageError("unexpected argument " + argument);
      bare->take(argument);
      bareTaken = true;
      continue;
    }
    const Option* named = nullptr;
    for (const Option& option : options) {
      if (option.name == argument) named = &option;
    }
    if (named == nullptr) throw UsageError("unknown option " + argument);
    if (named->value.empty()) {
      named->take({});
    } else if (i + 1 < argc) {
      named->take(argv[++i]);
    } else {
      throw UsageError(argument + " needs a value");
    }
  }
}

// A benchmark's main: reads the command line into options, then runs body and returns its
// status. --help prints the usage; see the top of this file for the statuses.
template <typename Body>
int Main(const std::string& program, int argc, char** argv, const std::vector<Option>& options,
         Body&& body) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf("%s\n", UsageLine(program, options).c_str());
      return 0;
    }
  }
  try {
    ParseOptions(argc, argv, options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\n%s\n", program.c_str(), error.what(),
                 UsageLine(program, options).c_str());
    return 2;
  }
  try {
    return body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
    return 1;
  }
}

}  // namespace bench

// The sweep at the system's edge: the real corvane-detect against simulated devices, with one
// libc call failed in turn (fail_calls.cpp, preloaded), for each place of the program's own code
// that makes it and each errno that call can really give. A clean run first lists the places;
// each place is failed once per errno (a call in a loop once, not at each repetition). Judged
// per run: it ends in time; it gives the true outcome, or a message on stderr and a non-zero
// status; it leaves no port busy (the device's port opens again, not exclusive, not locked) and
// no process behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simulated_device.h"
#include "temp_dir.h"

extern "C" char** environ;

namespace {

using namespace std::chrono_literals;
using corvane_test::TempDir;

constexpr auto kHangAfter = 20s;  // every scenario ends in well under a second or two
constexpr unsigned kWorkers = 3;  // runs at once: the program mostly waits on its devices

struct Device {
  unsigned port;
  corvane_sim::Mode mode;
};

struct Scenario {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<Device> devices;
  bool appears = false;  // the devices appear while the program runs, not before
  int signal = 0;        // sent to the program once it has waited a while
  bool listing = false;  // --list: a status 0 must be the whole, true list
};

// A scenario by its name in test names and messages (not its bytes).
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The errnos each call can give on a user's machine.
const std::map<std::string, std::vector<int>>& Errnos() {
  static const std::map<std::string, std::vector<int>> errnos = {
      {"open", {EACCES, EBUSY, EMFILE, EIO}},  // O_NONBLOCK: an open is not interrupted
      {"close", {EIO, EINTR}},
      {"ioctl", {EIO, EINTR}},
      {"read", {EIO, EINTR, EAGAIN, 0}},  // 0: nothing read, no error
      {"write", {EIO, EINTR, EAGAIN}},
      {"poll", {EINTR, ENOMEM}},
      {"flock", {EWOULDBLOCK, ENOLCK, EINTR}},
      {"flock(LOCK_UN)", {ENOLCK, EINTR}},
      {"eventfd", {EMFILE, ENOMEM}},
      {"fstat", {EIO, ENOMEM}},
      {"stat", {EACCES, ENOMEM, EIO}},
      {"realpath", {EACCES, ENOMEM}},
      {"readlink", {EACCES, ENOMEM}},
      {"opendir", {EACCES, EMFILE}},
      {"readdir", {EIO}},
      {"inotify_init1", {EMFILE, ENOMEM}},
      {"inotify_add_watch", {ENOSPC, EACCES}},
      {"signalfd", {EMFILE, ENOMEM}},
      {"timer_create", {EAGAIN}},
      {"pthread_create", {EAGAIN}},
      {"tcgetattr", {EIO, EINTR}},
      {"tcsetattr", {EIO, EINTR}},
      {"tcflush", {EIO, EINTR}},
      {"access", {EACCES, EIO}},
  };
  return errnos;
}

struct Fault {
  std::string call;
  std::string place;  // hex offset in the program
  int error = 0;
};

struct RunResult {
  bool bounded = true;
  bool exited = false;  // by exit, not by a signal
  int status = -1;
  std::string out, err;
  std::vector<std::string> places;  // "call place", as the interposer logged them
  bool hit = false;                 // the chosen call was made and failed
  std::vector<std::string> busy;    // ports left busy
  bool processLeft = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether the port opens again as a free port: not exclusive, not locked by anyone.
bool PortFree(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int exclusive = 0;
  const bool free = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0 &&
                    ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The run's output with what differs from run to run (its folder, the pty numbers) made fixed.
std::string Normalised(const std::string& text, const std::filesystem::path& dir) {
  std::string fixed = text;
  for (std::size_t at; (at = fixed.find(dir.string())) != std::string::npos;)
    fixed.replace(at, dir.string().size(), "DIR");
  return std::regex_replace(fixed, std::regex("/dev/pts/[0-9]+"), "/dev/pts/N");
}

RunResult RunProgram(const Scenario& scenario, const Fault* fault) {
  RunResult result;
  const TempDir dir("edge-sweep");
  std::vector<std::unique_ptr<corvane_sim::SimulatedDevice>> devices;
  auto addDevices = [&] {
    for (const Device& device : scenario.devices) {
      corvane_sim::Options options;
      options.mode = device.mode;
      options.link_dir = dir.path();
      options.port = device.port;
      devices.push_back(std::make_unique<corvane_sim::SimulatedDevice>(options));
    }
  };
  if (!scenario.appears) addDevices();

  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("COMM_PORT_DIR=") &&
        !text.starts_with("CORVANE_FAIL_"))
      environment.emplace_back(text);
  }
  environment.push_back("LD_PRELOAD=" CORVANE_EDGE_PRELOAD);
  environment.push_back("COMM_PORT_DIR=" + dir.path().string());
  environment.push_back("CORVANE_FAIL_LOG=" + (dir / "calls"));
  if (fault != nullptr) {
    environment.push_back("CORVANE_FAIL_CALL=" + fault->call);
    environment.push_back("CORVANE_FAIL_PLACE=" + fault->place);
    environment.push_back("CORVANE_FAIL_ERRNO=" + std::to_string(fault->error));
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments{CORVANE_DETECT_PROGRAM};
  arguments.insert(arguments.end(), scenario.arguments.begin(), scenario.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const std::string outPath = dir / "stdout", errPath = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group: what it leaves can be found
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    result.err = std::string("spawn: ") + strerror(spawned);
    return result;
  }

  if (scenario.appears || scenario.signal != 0) {
    // Once the first scan is over (its last port reported), however slow the machine: a device
    // that came during it would be found by it, a signal would cut it short.
    const auto latest = std::chrono::steady_clock::now() + 10s;
    const auto running = [pid] {
      siginfo_t info{};  // WNOWAIT: its status stays for the wait below
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    while (ReadFile(outPath).find("COM16: ") == std::string::npos &&
           std::chrono::steady_clock::now() < latest && running())
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
  }
  if (scenario.appears) addDevices();
  if (scenario.signal != 0) ::kill(pid, scenario.signal);
  const auto deadline = std::chrono::steady_clock::now() + kHangAfter;
  int raw = 0;
  for (;;) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.bounded = false;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.exited = WIFEXITED(raw);
  result.status = result.exited ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  if (::kill(-pid, 0) == 0) {
    result.processLeft = true;
    ::kill(-pid, SIGKILL);
  }
  result.out = Normalised(ReadFile(outPath), dir.path());
  result.err = Normalised(ReadFile(errPath), dir.path());
  std::istringstream log(ReadFile(dir / "calls"));
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("failed "))
      result.hit = true;
    else
      result.places.push_back(line);
  }
  for (const auto& device : devices)
    if (!PortFree(device->PortPath())) result.busy.push_back(device->PortPath().string());
  return result;
}

// Where a place of the program is in its sources (addr2line), for the failures' messages.
std::string SourceOf(const std::string& place) {
  const std::string command = "addr2line -C -f -i -p -e '" CORVANE_DETECT_PROGRAM "' 0x" + place;
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t at;
  while ((at = text.find('\n')) != std::string::npos) text.replace(at, 1, " | ");
  for (; (at = text.find(PROJECT_SOURCE_DIR "/")) != std::string::npos;)
    text.erase(at, sizeof(PROJECT_SOURCE_DIR));
  return text;
}

// Whether the run says what went wrong: on stderr, or in a line of its report the clean run
// does not have (the result line "Failed!" alone says nothing).
bool Says(const RunResult& clean, const RunResult& run) {
  if (run.err.find_first_not_of(" \n") != std::string::npos) return true;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line != "Failed!" && clean.out.find(line + "\n") == std::string::npos) return true;
  return false;
}

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string Quoted(const std::string& text) {
  return "\"" + text.substr(0, 300) + (text.size() > 300 ? "...\"" : "\"");
}

// What was wrong with a run whose call failed with error, against the clean run; empty when
// nothing.
std::vector<std::string> Wrongs(const Scenario& scenario, const RunResult& clean,
                                const RunResult& run, const Fault& fault) {
  std::vector<std::string> wrong;
  if (!run.bounded)
    wrong.push_back("did not end within " + std::to_string(kHangAfter.count()) + " s");
  const bool sanitizer = run.err.find("Sanitizer") != std::string::npos ||
                         run.err.find("runtime error:") != std::string::npos;
  if (sanitizer) wrong.push_back("a sanitizer report: " + Quoted(run.err));
  if (run.bounded && !run.exited)
    wrong.push_back("killed by signal " + std::to_string(-run.status));
  for (const std::string& port : run.busy) wrong.push_back("left busy: " + port);
  if (run.processLeft) wrong.push_back("left a process behind");
  if (!run.bounded || !run.exited || sanitizer) return wrong;

  const bool isTrue = run.status == clean.status && run.out == clean.out;
  const std::string outcome = "status " + std::to_string(run.status) + ", stdout " +
                              Quoted(run.out) + ", stderr " + Quoted(run.err) + "; clean: status " +
                              std::to_string(clean.status) + ", " + Quoted(clean.out);
  // A port not tried for want of descriptors or threads is not "not found" (status 5).
  // A list that could not be read whole says so with status 1, whatever the reason.
  const bool resources =
      scenario.signal == 0 && !scenario.listing &&
      (fault.error == EMFILE || fault.error == ENFILE || fault.call == "pthread_create");
  // A port busy once, as another program holds a new port for its first moment, is tried
  // again by a wait once free.
  const bool busyOnce = scenario.appears && ((fault.call == "open" && fault.error == EBUSY) ||
                                             (fault.call == "flock" && fault.error == EWOULDBLOCK));
  // A changed report that still ends with the true result: another port failed, and said so.
  const bool sameResult =
      !scenario.listing && run.status == clean.status && LastLine(run.out) == LastLine(clean.out);
  if (fault.error == EINTR && !isTrue) {
    wrong.push_back("an interrupted call is made again, yet: " + outcome);
  } else if (busyOnce &&
             !(run.status == clean.status && LastLine(run.out) == LastLine(clean.out))) {
    wrong.push_back("a port busy once is not tried again: " + outcome);
  } else if (fault.call == "flock" && fault.error != EINTR && isTrue) {
    wrong.push_back("a port whose lock could not be taken was used: " + outcome);
  } else if (run.out.find("answered 0x") != std::string::npos &&
             clean.out.find("answered 0x") == std::string::npos) {
    wrong.push_back("reports an answer the device never gave: " + outcome);
  } else if (resources && !isTrue && run.status == 1) {
    wrong.push_back("a port not tried for want of resources, yet status 1: " + outcome);
  } else if (!isTrue && !(Says(clean, run) && (run.status != 0 || sameResult))) {
    wrong.push_back("neither the true outcome nor a word of what failed: " + outcome);
  }
  return wrong;
}

struct Table {
  std::size_t calls = 0, runs = 0, bounded = 0, isTrue = 0, hangs = 0, wrong = 0, missed = 0;
};

class EdgeSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(EdgeSweep, EveryCallFailedInTurn) {
  const Scenario& scenario = GetParam();
  // Two clean runs: the true outcome, and the places of both (threads may differ in order).
  const RunResult clean = RunProgram(scenario, nullptr);
  const RunResult again = RunProgram(scenario, nullptr);
  ASSERT_TRUE(clean.bounded && clean.exited && clean.busy.empty()) << clean.err;
  ASSERT_EQ(again.out, clean.out) << "the clean outcome differs between two runs";
  ASSERT_EQ(again.status, clean.status);
  ASSERT_FALSE(clean.places.empty())
      << "the interposer saw none of the program's calls: " << clean.err;
  std::set<std::string> seen;
  std::vector<Fault> faults;
  for (const RunResult* run : {&clean, &again}) {
    for (const std::string& line : run->places) {
      if (!seen.insert(line).second) continue;
      const std::string call = line.substr(0, line.find(' '));
      const auto errnos = Errnos().find(call);
      ASSERT_NE(errnos, Errnos().end()) << "no errnos for " << call;
      for (const int error : errnos->second)
        faults.push_back({call, line.substr(line.find(' ') + 1), error});
    }
  }

  std::vector<RunResult> results(faults.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < kWorkers; ++i)
    workers.emplace_back([&] {
      for (std::size_t at; (at = next++) < faults.size();)
        results[at] = RunProgram(scenario, &faults[at]);
    });
  for (std::thread& worker : workers) worker.join();

  Table table;
  table.calls = seen.size();
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const RunResult& run = results[i];
    ++table.runs;
    if (run.bounded)
      ++table.bounded;
    else
      ++table.hangs;
    if (run.exited && run.status == clean.status && run.out == clean.out) ++table.isTrue;
    if (!run.hit) ++table.missed;
    const std::vector<std::string> wrong = Wrongs(scenario, clean, run, faults[i]);
    if (wrong.empty()) continue;
    ++table.wrong;
    for (const std::string& what : wrong)
      ADD_FAILURE() << scenario.name << ": " << faults[i].call << " failed with "
                    << (faults[i].error == 0 ? "nothing read" : strerrorname_np(faults[i].error))
                    << " at " << SourceOf(faults[i].place) << ": " << what;
  }
  std::printf(
      "edge sweep %-12s calls %3zu  runs %4zu  bounded %4zu  true %4zu  hangs %2zu  wrong %3zu"
      "  (not reached %zu)\n",
      scenario.name, table.calls, table.runs, table.bounded, table.isTrue, table.hangs, table.wrong,
      table.missed);
}

using corvane_sim::Mode;
INSTANTIATE_TEST_SUITE_P(
    Scenarios, EdgeSweep,
    ::testing::Values(
        Scenario{"found", {"--port", "COM3", "--verbose"}, {{3, Mode::kAnswer}}},
        Scenario{"silent", {"--port", "COM5", "--verbose"}, {{5, Mode::kSilent}}},
        Scenario{"scan", {"--verbose"}, {{2, Mode::kSilent}, {4, Mode::kAnswer}}},
        Scenario{"parallel", {"--parallel", "--verbose"}, {{2, Mode::kSilent}, {4, Mode::kAnswer}}},
        Scenario{"wait", {"--wait=10", "--verbose"}, {{6, Mode::kAnswer}}, true},
        Scenario{"wait_ended", {"--wait=60", "--verbose"}, {{2, Mode::kSilent}}, false, SIGTERM},
        Scenario{"list_json",
                 {"--list", "--json"},
                 {{3, Mode::kAnswer}, {5, Mode::kSilent}},
                 false,
                 0,
                 true}),
    [](const ::testing::TestParamInfo<Scenario>& each) { return std::string(each.param.name); });

}  // namespace

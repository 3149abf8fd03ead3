// corvane-detect, run as a program against simulated devices.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_support.h"
#include "pseudo_terminal.h"
#include "scoped_env.h"
#include "version.h"

namespace app_test {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;  // only where asked for (RunDetectWithErrors)
};

// Runs a shell command line and returns what it printed on stdout and its status.
Outcome RunShell(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 256> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    outcome.out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

// Runs the program with arguments (already quoted for the shell), after the prefix (a command
// that runs it, such as setpriv); stderr is dropped.
Outcome RunDetect(const std::string& arguments, const std::string& prefix = "",
                  const std::string& program = CORVANE_DETECT_PROGRAM) {
  // stderr first, so that a redirection among the arguments comes after it and wins.
  return RunShell(prefix + " '" + program + "' 2>/dev/null " + arguments);
}

// The same, with what the program printed on stderr.
Outcome RunDetectWithErrors(const std::string& arguments, const std::string& prefix = "",
                            const std::string& program = CORVANE_DETECT_PROGRAM) {
  const TempDir dir;
  const std::string errors = dir / "stderr";
  Outcome outcome = RunShell(prefix + " '" + program + "' " + arguments + " 2>'" + errors + "'");
  std::ifstream file(errors);
  outcome.err.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return outcome;
}

enum class Reading { Closed, Open };

// What the schema finds wrong with the document at path: one line per fault, nothing when the
// document is valid. Closed (the program's own check): a field the schema does not name is a
// fault; Open: as a reader takes the document, other fields allowed.
std::string SchemaFaults(const std::filesystem::path& path, Reading reading = Reading::Closed) {
  const Outcome o = RunShell(std::string("python3 '") + CORVANE_JSON_CHECK + "' " +
                             (reading == Reading::Closed ? "--closed '" : "'") +
                             CORVANE_JSON_SCHEMA + "' '" + path.string() + "' 2>&1");
  return o.status == 0 ? o.out : "status " + std::to_string(o.status) + ": " + o.out;
}

// The environment that makes one of the program's system calls fail: errno error, on every
// call, or (every 2) on every other one.
std::vector<std::pair<std::string, std::string>> FailingCall(const char* call, int error,
                                                             int every = 1) {
  // A sanitizer's runtime wants to be loaded first; the interposer goes before it.
  const char* asan = ::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
          {"LD_PRELOAD", CORVANE_FAIL_CALL_PRELOAD},
          {"CORVANE_FAIL_CALL", call},
          {"CORVANE_FAIL_ERRNO", std::to_string(error)},
          {"CORVANE_FAIL_EVERY", std::to_string(every)}};
}

// The same as words before the program on a shell's command line (the shell itself unharmed).
std::string Prefix(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string words;
  for (const auto& [name, value] : variables) words += name + "='" + value + "' ";
  return words;
}

// The same for a program started meanwhile (Running).
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& [name, value] : variables)
      set_.push_back(std::make_unique<corvane_test::ScopedEnv>(name.c_str(), value));
  }

 private:
  std::vector<std::unique_ptr<corvane_test::ScopedEnv>> set_;
};

extern "C" char** environ;

// What a program run as another user (nobody) must reach: a copy of the program and a port
// folder (COMM_PORT_DIR while this lives), in a fresh folder under the first temporary folder
// that every user may search. The build may be in a checkout only its owner may enter.
class ReachableByAll {
 public:
  ReachableByAll() {
    namespace fs = std::filesystem;
    for (const fs::path& base : {fs::temp_directory_path(), fs::path("/tmp")}) {
      if (!SearchableByAll(base)) continue;
      std::string pattern = (base / "app_cli_tests-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      dir_ = pattern;
      break;
    }
    if (dir_.empty()) return;
    fs::permissions(dir_, fs::perms(0755));
    fs::copy_file(CORVANE_DETECT_PROGRAM, program());
    fs::create_directory(ports());
    fs::permissions(ports(), fs::perms(0755));
    portDir_.emplace("COMM_PORT_DIR", ports().string());
  }
  ~ReachableByAll() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ReachableByAll(const ReachableByAll&) = delete;
  ReachableByAll& operator=(const ReachableByAll&) = delete;

  bool found() const { return !dir_.empty(); }
  std::string program() const { return (dir_ / "corvane-detect").string(); }
  std::filesystem::path ports() const { return dir_ / "ports"; }

 private:
  static bool SearchableByAll(std::filesystem::path folder) {
    folder = std::filesystem::absolute(folder);
    for (;; folder = folder.parent_path()) {
      struct stat status {};
      if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
      if (folder == folder.root_path()) return true;
    }
  }

  std::filesystem::path dir_;
  std::optional<ScopedEnv> portDir_;
};

// The program running on its own, its stdout read line by line while it runs; stderr dropped.
class Running {
 public:
  explicit Running(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(CORVANE_DETECT_PROGRAM)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CORVANE_DETECT_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line without its end; nothing when the output ended or 30 s passed (a hang).
  std::optional<std::string> Line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 30'000) <= 0) return std::nullopt;
      std::array<char, 256> chunk{};
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one equal to line; false when the output ended first.
  bool ReadUntil(const std::string& line) {
    while (const auto next = Line()) {
      lines_.push_back(*next);
      if (*next == line) return true;
    }
    return false;
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // Every line read, then the exit status (-1 when the program did not end on its own, or hangs).
  std::vector<std::string> Finish(int& status) {
    while (const auto next = Line()) lines_.push_back(*next);
    // A program that does not end within 30 s more hangs: the destructor kills it.
    int raw = 0;
    pid_t ended = 0;
    for (int look = 0; look < 3000 && ended == 0; ++look) {
      ended = ::waitpid(pid_, &raw, WNOHANG);
      if (ended == 0) ::usleep(10'000);
    }
    status = ended == pid_ && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (ended == pid_) pid_ = -1;
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

class DetectCommandLine : public ::testing::Test {
 protected:
  corvane_sim::SimulatedDevice& AddDevice(unsigned port,
                                          corvane_sim::Mode mode = corvane_sim::Mode::kAnswer) {
    return AddDeviceIn(portMap_.path(), port, mode);
  }
  corvane_sim::SimulatedDevice& AddDeviceIn(const std::filesystem::path& dir, unsigned port,
                                            corvane_sim::Mode mode) {
    return AddSimulatedDevice(devices_, dir, port, mode);
  }

  PortMap portMap_;  // inherited by the program
  SimulatedDevices devices_;
};

TEST_F(DetectCommandLine, AutoDetectPrintsTheResultAndSucceeds) {
  AddDevice(3);
  const Outcome o = RunDetect("");
  EXPECT_EQ(o.out, "Found Corvane at COM3.\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(DetectCommandLine, PortTextGoesIntoThePortBox) {
  auto& device = AddDevice(3);
  EXPECT_EQ(RunDetect("--port com3").out, "Found Corvane at COM3.\n");
  EXPECT_EQ(RunDetect("--port=COM3").status, 0);
  EXPECT_EQ(RunDetect("--port 'COM 3'").out, "Found Corvane at COM3.\n");
  const Outcome missing = RunDetect("--port COM5");
  EXPECT_EQ(missing.out, "Failed!\n");
  EXPECT_EQ(missing.status, 1);
  const Outcome notANumber = RunDetect("--port XYZ");
  EXPECT_EQ(notANumber.out, "Failed!\n");
  EXPECT_EQ(notANumber.status, 1);
  EXPECT_EQ(device.Received().size(), 3u) << "one probe per scan of COM3, none for the others";
}

// The conventions of a command line: help, version, "--" at the end of the options.
TEST_F(DetectCommandLine, ConventionalArguments) {
  AddDevice(3);
  const std::string usage = "Usage: corvane-detect [-p TEXT | --ports FIRST-LAST] [-v | -q]";
  const std::string version = std::string("corvane-detect ") + CORVANE_VERSION + "\n";
  struct Case {
    const char* arguments;
    int status;
    std::string out;  // the whole output, or for help the start of it
  };
  const Case cases[] = {
      {"--bogus", 2, ""},
      {"--port", 2, ""},
      {"COM3", 2, ""},
      {"--port COM3 --port COM4", 2, ""},
      {"--ports", 2, ""},
      {"--ports 3", 2, ""},
      {"--ports 0-3", 2, ""},
      {"--ports 5-3", 2, ""},
      {"--ports 1-257", 2, ""},
      {"--ports 1-x", 2, ""},
      {"--ports 01-4", 2, ""},
      {"--ports 1-4 --ports 5-6", 2, ""},
      {"--ports 1-4 --port COM3", 2, ""},
      {"--list --ports 1-4", 2, ""},
      {"--ports 1-4", 0, "Found Corvane at COM3.\n"},
      {"--ports 3-3", 0, "Found Corvane at COM3.\n"},  // a range of one port
      {"--ports 5-5", 1, "Failed!\n"},
      {"--ports=COM4-COM9", 1, "Failed!\n"},
      {"-- --port COM3", 2, ""},  // after "--" nothing is an option, and nothing else is taken
      {"--port COM3 --", 0, "Found Corvane at COM3.\n"},
      {"--", 0, "Found Corvane at COM3.\n"},
      {"--version", 0, version},
      {"--port COM3 --version", 0, version},
      {"--help", 0, usage},
      {"-h", 0, usage},
      {"--version --help", 0, usage},
      // The short options, alone, grouped, with their values attached or following.
      {"-p COM3", 0, "Found Corvane at COM3.\n"},
      {"-pCOM3", 0, "Found Corvane at COM3.\n"},
      {"-vp COM3", 0, "COM3: found\nFound Corvane at COM3.\n"},
      {"-w5 -p COM3", 0, "Found Corvane at COM3.\n"},
      {"-p", 2, ""},
      {"-x", 2, ""},
      {"-vx", 2, ""},
      {"-wsoon", 2, ""},
      {"-", 2, ""},
      {"-l -p COM3", 2, ""},
      // --quiet: the status alone says it.
      {"-q", 0, ""},
      {"--quiet --port COM4", 1, ""},
      {"-qv", 2, ""},
      {"-qj", 2, ""},
      {"-ql", 2, ""},
      {"-q --help", 0, usage},
      // --quiet with --all: the status says whether any answered; --path is an output itself.
      {"-qa", 0, ""},
      {"-q --all --ports 4-9", 1, ""},
      {"-q --path", 2, ""},
      {"--path -q", 2, ""},
      // A wait longer than a day, or no number of seconds at all.
      {"--wait=86400.5", 2, ""},
      {"--wait=3000000", 2, ""},
      {"--wait=-1", 2, ""},
      {"--wait=inf", 2, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = RunDetect(c.arguments);
    EXPECT_EQ(o.status, c.status) << c.arguments;
    EXPECT_EQ(o.out.substr(0, c.out == usage ? usage.size() : std::string::npos), c.out)
        << c.arguments;
  }
  const std::string help = RunDetect("--help").out;
  for (const char* option :
       {"  -h, --help ", "  --version ", "  -- ", "4 not found", "(at most 86400, a day;",
        "  -p, --port TEXT ", "  -q, --quiet ", "  -v, --verbose ", "  -w, --wait[=SECONDS]",
        "  -j, --json ", "  -l, --list ", "  -a, --all ", "  --path ", "  --usb VID:PID[:SERIAL]",
        "  --ports FIRST-LAST", "  --parallel "})
    EXPECT_NE(help.find(option), std::string::npos) << option << " is not in the help text";
}

// The help text fits a terminal of 80 columns, as a user reads it: piped through awk.
TEST_F(DetectCommandLine, HelpFitsEightyColumns) {
  const Outcome o =
      RunShell("'" + std::string(CORVANE_DETECT_PROGRAM) +
               "' --help | awk 'length > 80 { print \"long: \" $0 } END { print NR }'");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("long: "), std::string::npos) << o.out;
  EXPECT_GT(std::stoi(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1)), 20)
      << "the help text was not read: " << o.out;
}

// No serial port at all: said on stderr with the reason, before the scan's "Failed!". The
// machine's own ports are kept out by the port map (COMM_PORT_DIR) as in every test.
TEST_F(DetectCommandLine, NoSerialPortsSaysSoAndWhy) {
  const std::string prefix = "no serial ports found on this machine: ";
  const std::string dir = portMap_.path().string();
  const Outcome empty = RunDetectWithErrors("");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Failed!\n");
  EXPECT_EQ(empty.err, "corvane-detect: " + prefix + "no device: " + dir +
                           " holds no comN entry that leads to one\n");
  const Outcome listed = RunDetectWithErrors("--list");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, empty.err);
  // A folder named like a port is no port either.
  std::filesystem::create_directory(portMap_.path() / "com7");
  EXPECT_EQ(RunDetectWithErrors("").err, empty.err);

  // A folder the user may not read: APortFolderTheUserMayNotSearchIsAccessDenied. One port
  // there, and nothing is said.
  AddDevice(3);
  EXPECT_EQ(RunDetectWithErrors("").err, "");
}

// One auto-detect run meets every kind of port before the Corvane on COM6.
TEST_F(DetectCommandLine, VerboseSaysWhatCameOfEachPort) {
  std::ofstream(portMap_.path() / "file") << "text";
  std::filesystem::create_symlink(portMap_.path() / "file", portMap_.path() / "com2");
  AddDevice(3, corvane_sim::Mode::kSilent);
  AddDevice(4, corvane_sim::Mode::kOther);  // answers 0x21
  AddDevice(5);
  comm::TComm holder(nullptr);  // another program's hold on COM5
  holder.SetDeviceName("COM5");
  holder.Open();
  AddDevice(6);

  const Outcome o = RunDetect("--verbose");
  EXPECT_EQ(o.out,
            "COM1: no such port\n"
            "COM2: not a serial device\n"
            "COM3: opened, no answer to \"?\" or \"M\"\n"
            "COM4: answered 0x21 instead of \"#\"\n"
            "COM5: busy (in use by another program)\n"
            "COM6: found\n"
            "Found Corvane at COM6.\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(DetectCommandLine, VerboseWithOnePort) {
  AddDevice(3);
  struct Case {
    const char* arguments;
    const char* out;
    int status;
  };
  const Case cases[] = {
      {"--port COM3 --verbose", "COM3: found\nFound Corvane at COM3.\n", 0},
      {"--verbose --port COM7", "COM7: no such port\nFailed!\n", 1},
      {"--verbose --port XYZ", "no port tried: \"XYZ\" names no port number\nFailed!\n", 1},
  };
  for (const Case& c : cases) {
    const Outcome o = RunDetect(c.arguments);
    EXPECT_EQ(o.out, c.out) << c.arguments;
    EXPECT_EQ(o.status, c.status) << c.arguments;
  }
}

// A port the user may not open, as a user meets it: a simulated device whose pseudo-terminal
// belongs to a group, run as nobody (root opens anything). The one line on stderr names the
// device, its owner, group and mode, and the fix that fits; the exit status tells it from a
// missing device. Then, given the group as a login would, the same user finds the device.
TEST_F(DetectCommandLine, APortTheUserMayNotOpenIsExplained) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the device a group and run as nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  const passwd* nobody = ::getpwnam("nobody");
  const group* other = ::getgrnam("uucp");
  if (nobody == nullptr || other == nullptr) GTEST_SKIP() << "needs the user nobody, group uucp";
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;  // the group the user database gives nobody
  const gid_t otherGid = other->gr_gid;    // a group that does not list nobody, not dialout
  const std::string nobodyGroup = ::getgrgid(nobodyGid)->gr_name;
  const ReachableByAll reachable;
  ASSERT_TRUE(reachable.found()) << "no temporary folder every user may search";
  const auto& device = AddDeviceIn(reachable.ports(), 3, corvane_sim::Mode::kAnswer);
  const std::string pts = device.PortPath().string();
  const std::string as = "/usr/bin/setpriv --reuid=" + std::to_string(nobodyUid) + " --regid=";

  struct Case {
    const char* name;
    uid_t owner;        // the device's
    gid_t group;        // the device's
    mode_t mode;        // the device's
    gid_t loginGroup;   // the process's own group; no others
    std::string words;  // after "COM3: access denied to <device> (owner "
  };
  const std::string uucp = other->gr_name;
  const Case cases[] = {
      {"not in the group", 0, otherGid, 0660, nobodyGid,
       "root, group " + uucp + ", mode crw-rw----): add the user nobody to the group " + uucp +
           " and log in again (sudo usermod -aG " + uucp + " nobody)"},
      {"in the group, not yet in this login", 0, nobodyGid, 0660, otherGid,
       "root, group " + nobodyGroup + ", mode crw-rw----): nobody is in the group " + nobodyGroup +
           ", but this login is not yet: log in again"},
      {"the group may not use it", 0, otherGid, 0600, otherGid,
       "root, group " + uucp + ", mode crw-------): its group " + uucp +
           " may not read and write it either: only a change of the device's group or mode (a "
           "udev rule) lets this user open it"},
      // A group that may only read it: the device is refused (not busy), and joining that
      // group would not help.
      {"the login's group may only read it", 0, otherGid, 0640, otherGid,
       "root, group " + uucp + ", mode crw-r-----): its group " + uucp +
           " may not read and write it either: only a change of the device's group or mode (a "
           "udev rule) lets this user open it"},
      {"not in a group that may only read it", 0, otherGid, 0640, nobodyGid,
       "root, group " + uucp + ", mode crw-r-----): its group " + uucp +
           " may not read and write it either: only a change of the device's group or mode (a "
           "udev rule) lets this user open it"},
      {"the user's own, but not for its owner", nobodyUid, otherGid, 0066, otherGid,
       "nobody, group " + uucp +
           ", mode c---rw-rw-): it is this user's own, but its mode does not let its owner read "
           "and write it (chmod u+rw)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(pts.c_str(), c.owner, c.group), 0) << c.name;
    ASSERT_EQ(::chmod(pts.c_str(), c.mode), 0) << c.name;
    const std::string login = as + std::to_string(c.loginGroup) + " --clear-groups";
    const Outcome o = RunDetectWithErrors("", login, reachable.program());
    EXPECT_EQ(o.out, "Failed!\n") << c.name;
    EXPECT_EQ(o.err, "corvane-detect: COM3: access denied to " + pts + " (owner " + c.words + "\n")
        << c.name;
    EXPECT_EQ(o.status, 4) << c.name;
    EXPECT_EQ(o.err.find("dialout"), std::string::npos) << c.name;
    const Outcome verbose =
        RunDetectWithErrors("--verbose --port COM3", login, reachable.program());
    EXPECT_EQ(verbose.out, "COM3: access denied to " + pts + " (owner " +
                               c.words.substr(0, c.words.find(')') + 1) + "\nFailed!\n")
        << c.name;
    EXPECT_EQ(verbose.err, o.err) << c.name;
    EXPECT_EQ(verbose.status, 4) << c.name;
  }

  // Once the login has the group, the device is found; a device found elsewhere is a success
  // although a port was refused (still said on stderr).
  ASSERT_EQ(::chown(pts.c_str(), 0, otherGid), 0);
  ASSERT_EQ(::chmod(pts.c_str(), 0660), 0);
  const std::string withGroup =
      as + std::to_string(nobodyGid) + " --groups=" + std::to_string(otherGid);
  const Outcome fixed = RunDetectWithErrors("", withGroup, reachable.program());
  EXPECT_EQ(fixed.out, "Found Corvane at COM3.\n");
  EXPECT_EQ(fixed.err, "");
  EXPECT_EQ(fixed.status, 0);
  ASSERT_EQ(
      ::chmod(AddDeviceIn(reachable.ports(), 5, corvane_sim::Mode::kAnswer).PortPath().c_str(),
              0666),
      0);
  const Outcome elsewhere = RunDetectWithErrors(
      "", as + std::to_string(nobodyGid) + " --clear-groups", reachable.program());
  EXPECT_EQ(elsewhere.out, "Found Corvane at COM5.\n");
  EXPECT_TRUE(elsewhere.err.starts_with("corvane-detect: COM3: access denied to "))
      << elsewhere.err;
  EXPECT_EQ(elsewhere.status, 0);
}

// Devices that are no serial line, a path that leads nowhere, and a device that hangs up during
// its answer wait.
TEST_F(DetectCommandLine, VerboseTellsWhatIsNoLineAndWhatHungUp) {
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/urandom", portMap_.path() / "com1");
  fs::create_symlink("/dev/ptmx", portMap_.path() / "com2");
  corvane_sim::SimulatedDevice& vanishing = AddDevice(3, corvane_sim::Mode::kVanish);
  // A link through a file as if it were a folder: the path is not found (error 3), no port.
  fs::create_symlink("/dev/null/x", portMap_.path() / "com4");
  const Outcome o = RunDetect("--verbose");
  EXPECT_EQ(o.out,
            "COM1: not a serial device\n"
            "COM2: not a serial device\n"
            "COM3: opened, then the device hung up\n"
            "COM4: no such port\n"
            "COM5: no such port\n"
            "COM6: no such port\n"
            "COM7: no such port\n"
            "COM8: no such port\n"
            "COM9: no such port\n"
            "COM10: no such port\n"
            "COM11: no such port\n"
            "COM12: no such port\n"
            "COM13: no such port\n"
            "COM14: no such port\n"
            "COM15: no such port\n"
            "COM16: no such port\n"
            "Failed!\n");
  ASSERT_EQ(vanishing.Received().size(), 1u) << "one probe, then the device was gone";
}

// The terminal the program runs in is never probed: the program runs in a session of its own
// whose controlling terminal is a pseudo-terminal that is also COM4.
TEST_F(DetectCommandLine, TheTerminalTheProgramRunsInIsNeverProbed) {
  if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "needs setsid to give a terminal";
  const corvane_test::Pty pty;
  const int master = pty.master();
  const std::string terminal = pty.portPath();
  portMap_.Link(4, terminal);
  const auto cooked = [&] {
    termios settings{};
    EXPECT_EQ(::tcgetattr(master, &settings), 0);
    return (settings.c_lflag & (ICANON | ECHO)) == static_cast<tcflag_t>(ICANON | ECHO);
  };
  ASSERT_TRUE(cooked());

  // setsid -c makes its standard input the controlling terminal of the new session.
  const std::string inTerminal = " < '" + terminal + "'";
  const Outcome verbose = RunDetect("--verbose --port COM4" + inTerminal, "/usr/bin/setsid -w -c");
  EXPECT_EQ(verbose.out, "COM4: busy: the terminal this program runs in, never probed\nFailed!\n");
  const Outcome list = RunDetect("--list" + inTerminal, "/usr/bin/setsid -w -c");
  EXPECT_EQ(list.out, "COM4   " + (portMap_.path() / "com4").string() + " -> " + terminal +
                          "  [the terminal this program runs in, never probed]\n");
  // The document says it too, as the line does.
  const auto document = portMap_.path() / "list.json";
  EXPECT_EQ(
      RunDetect("--list --json >'" + document.string() + "'" + inTerminal, "/usr/bin/setsid -w -c")
          .status,
      0);
  EXPECT_EQ(SchemaFaults(document), "");
  EXPECT_EQ(RunShell("python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))"
                     "[\"ports\"][0][\"note\"])' '" +
                     document.string() + "'")
                .out,
            "the terminal this program runs in, never probed\n");
  EXPECT_TRUE(cooked()) << "the terminal was made raw";
  // With no opener left on the terminal's side the device side reads an error, never a byte.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_LE(::read(master, &byte, 1), 0) << "a probe reached the terminal: " << byte;
}

// A port folder the user may not search hides its ports: they are denied, not missing.
TEST_F(DetectCommandLine, APortFolderTheUserMayNotSearchIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  const ReachableByAll reachable;
  ASSERT_TRUE(reachable.found()) << "no temporary folder every user may search";
  AddDeviceIn(reachable.ports(), 3, corvane_sim::Mode::kAnswer);
  ASSERT_EQ(::chmod(reachable.ports().c_str(), 0700), 0);  // root's own: nobody may not search it
  const Outcome o = RunDetectWithErrors(
      "--verbose --port COM3", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups",
      reachable.program());
  EXPECT_EQ(o.out, "COM3: access denied (the port folder may not be searched)\nFailed!\n");
  // The folder's names cannot be read, so none is listed: said first, with that reason.
  EXPECT_EQ(o.err, "corvane-detect: no serial ports found on this machine: no permission to read " +
                       reachable.ports().string() +
                       "\n"
                       "corvane-detect: COM3: access denied (the port folder may not be searched): "
                       "the folder " +
                       reachable.ports().string() + " (owner root, group " +
                       ::getgrgid(0)->gr_name +
                       ", mode drwx------) may not be searched by this user\n");
  EXPECT_EQ(o.status, 4);
}

TEST_F(DetectCommandLine, ListNamesTheLinksOfThePortDirectory) {
  TempDir devices;
  std::ofstream(devices.path() / "ttyUSB0") << "";
  std::ofstream(devices.path() / "ttyACM1") << "";
  namespace fs = std::filesystem;
  fs::create_symlink(devices.path() / "ttyUSB0", portMap_.path() / "com3");
  fs::create_symlink(devices.path() / "ttyACM1", portMap_.path() / "com12");
  // A link whose device is gone: opening COM5 finds no port, so it is no port to list.
  fs::create_symlink(devices.path() / "ttyUSB9", portMap_.path() / "com5");
  std::ofstream(portMap_.path() / "notes") << "not a port";

  const std::string dir = portMap_.path().string();
  const std::string target = fs::canonical(devices.path()).string();
  const Outcome o = RunDetect("--list");
  EXPECT_EQ(o.out, "COM3   " + dir + "/com3 -> " + target + "/ttyUSB0\n" +  //
                       "COM12  " + dir + "/com12 -> " + target + "/ttyACM1\n");
  EXPECT_EQ(o.status, 0);

  fs::remove_all(portMap_.path() / "com3");
  fs::remove_all(portMap_.path() / "com12");
  const Outcome none = RunDetect("--list");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.status, 0);

  for (const char* arguments : {"--list --port COM3", "--verbose --list"}) {
    const Outcome o2 = RunDetect(arguments);
    EXPECT_EQ(o2.status, 2) << arguments;
    EXPECT_EQ(o2.out, "") << arguments;
  }
}

// The shell's text for one argument holding any bytes: printf turns the octal escapes back.
std::string ShellBytes(const std::string& printfFormat) {
  return "\"$(printf '" + printfFormat + "')\"";
}

// The scan scenarios the Windows stage runs on both builds, and ports that both answer: every
// one gives the same lines, port by port, with and without --parallel.
TEST_F(DetectCommandLine, ParallelGivesTheResultOfTheScanInOrder) {
  using corvane_sim::Mode;
  struct Device {
    unsigned port;
    std::optional<Mode> mode;  // none: a regular file
  };
  struct Scenario {
    const char* name;
    std::vector<Device> devices;
    const char* arguments;
    const char* result;
  };
  const Scenario scenarios[] = {
      {"no device at all", {}, "", "Failed!"},
      {"device on COM3", {{3, Mode::kAnswer}}, "", "Found Corvane at COM3."},
      {"device on COM12", {{12, Mode::kAnswer}}, "", "Found Corvane at COM12."},
      {"silent, wrong answer, device",
       {{1, Mode::kSilent}, {2, Mode::kOther}, {4, Mode::kAnswer}},
       "",
       "Found Corvane at COM4."},
      {"second probe only", {{5, Mode::kAnswerM}}, "", "Found Corvane at COM5."},
      {"answer and more bytes", {{6, Mode::kMore}}, "", "Found Corvane at COM6."},
      {"regular file before the device",
       {{2, std::nullopt}, {3, Mode::kAnswer}},
       "",
       "Found Corvane at COM3."},
      {"one port named", {{7, Mode::kAnswer}}, "--port COM7", "Found Corvane at COM7."},
      {"lower case", {{12, Mode::kAnswer}}, "--port com12", "Found Corvane at COM12."},
      {"device elsewhere", {{3, Mode::kAnswer}}, "--port COM5", "Failed!"},
      {"port number 0", {{3, Mode::kAnswer}}, "--port COM0", "Failed!"},
      {"device on COM16", {{16, Mode::kAnswer}}, "", "Found Corvane at COM16."},
      {"device on COM40", {{40, Mode::kAnswer}}, "", "Failed!"},
      {"device on COM40, ports up to 48",
       {{34, Mode::kSilent}, {40, Mode::kAnswer}},
       "--ports 33-48",
       "Found Corvane at COM40."},
      {"device on COM3, ports from COM4", {{3, Mode::kAnswer}}, "--ports=COM4-COM9", "Failed!"},
      {"device on COM256", {{256, Mode::kAnswer}}, "--ports 250-256", "Found Corvane at COM256."},
      // The lower port answers later and still wins, as it would when tried first.
      {"slow answer below a quick one",
       {{3, Mode::kDelay}, {5, Mode::kAnswer}},
       "",
       "Found Corvane at COM3."},
      {"second-probe answer below a quick one",
       {{2, Mode::kAnswerM}, {9, Mode::kAnswer}},
       "",
       "Found Corvane at COM2."},
      // Its line reads "COM3: opened, then the device hung up" either way.
      {"a device that hangs up below one that answers",
       {{3, Mode::kVanish}, {5, Mode::kAnswer}},
       "",
       "Found Corvane at COM5."},
  };
  // Every run meets the devices as new: a vanished device is gone after its first run.
  const auto place = [&](const Scenario& s) {
    devices_.clear();
    for (const auto& entry : std::filesystem::directory_iterator(portMap_.path()))
      std::filesystem::remove(entry.path());
    for (const Device& d : s.devices) {
      if (d.mode) {
        AddDevice(d.port, *d.mode);
      } else {
        const auto file = portMap_.path() / ("file" + std::to_string(d.port));
        std::ofstream(file) << "not a serial device";
        std::filesystem::create_symlink(file, portMap_.path() / ("com" + std::to_string(d.port)));
      }
    }
  };
  for (const Scenario& s : scenarios) {
    const std::string arguments = std::string("--verbose ") + s.arguments;
    place(s);
    const Outcome inOrder = RunDetect(arguments);
    place(s);
    const Outcome atOnce = RunDetect("--parallel " + arguments);
    EXPECT_EQ(atOnce.out, inOrder.out) << s.name;
    EXPECT_EQ(atOnce.status, inOrder.status) << s.name;
    EXPECT_TRUE(inOrder.out.ends_with(std::string(s.result) + "\n")) << s.name << inOrder.out;
    EXPECT_EQ(inOrder.status, std::string(s.result) == "Failed!" ? 1 : 0) << s.name;
  }
  devices_.clear();
}

// Under a file limit that lets only a few ports be open at once, --parallel tries a port the
// system refused for lack of descriptors again once others have closed: the device on COM16 is
// found behind fifteen silent ports, each port reported once, as in order.
TEST_F(DetectCommandLine, ParallelUnderALowFileLimitTriesRefusedPortsAgain) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens descriptors of its own to check memory, and under the limit
  // takes its own failures for faults of the program.
  GTEST_SKIP() << "a sanitizer's runtime does not work under a file limit this low";
#endif
  for (unsigned port = 1; port <= 15; ++port) AddDevice(port, corvane_sim::Mode::kSilent);
  AddDevice(16);
  // Only the program's own descriptors count against the limit: what this test holds is closed.
  const Outcome o = RunShell(
      "exec bash -c 'for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; "
      "done; exec 2>/dev/null; ulimit -n 8 && exec \"$0\" --parallel --verbose' '" +
      std::string(CORVANE_DETECT_PROGRAM) + "'");
  std::string expected;
  for (unsigned port = 1; port <= 15; ++port)
    expected += "COM" + std::to_string(port) + ": opened, no answer to \"?\" or \"M\"\n";
  expected += "COM16: found\nFound Corvane at COM16.\n";
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(o.status, 0);
}

// A device plugged in once the first scan has found nothing; a silent port that stays is not
// tried again, neither when the new port appears nor after.
TEST_F(DetectCommandLine, WaitFindsADeviceThatAppearsLater) {
  for (const char* mode : {"", "--parallel"}) {
    auto& silent = AddDevice(2, corvane_sim::Mode::kSilent);
    std::vector<std::string> arguments{"--wait=60", "--verbose"};
    if (*mode) arguments.emplace_back(mode);
    Running detect(arguments);
    ASSERT_TRUE(detect.ReadUntil("COM16: no such port")) << mode;
    AddDevice(5);
    int status = -1;
    const std::vector<std::string> lines = detect.Finish(status);
    ASSERT_GE(lines.size(), 2u) << mode;
    EXPECT_EQ(lines[lines.size() - 2], "COM5: found") << mode;
    EXPECT_EQ(lines.back(), "Found Corvane at COM5.") << mode;
    EXPECT_EQ(status, 0) << mode;
    EXPECT_EQ(Received(silent), "?M") << mode << ": the silent port was tried again";
    devices_.clear();
  }
}

TEST_F(DetectCommandLine, WaitGivesUpWhenItsTimeHasPassed) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = RunDetect("--parallel --wait=1");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.out, "Failed!\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_GE(elapsed, std::chrono::seconds(1)) << "did not wait";
  EXPECT_LT(elapsed, std::chrono::seconds(20)) << "did not give up";
}

// A port that went away and came back is a new port: it is tried again.
TEST_F(DetectCommandLine, WaitTriesAPortThatCameBack) {
  AddDevice(2, corvane_sim::Mode::kSilent);
  Running detect({"--wait=60", "--verbose", "--parallel"});
  ASSERT_TRUE(detect.ReadUntil("COM16: no such port"));
  devices_.clear();  // unplugged
  auto& back = AddDevice(2, corvane_sim::Mode::kSilent);
  ASSERT_TRUE(detect.ReadUntil("COM2: opened, no answer to \"?\" or \"M\""));
  EXPECT_EQ(Received(back), "?M");
  AddDevice(3);
  int status = -1;
  const std::vector<std::string> lines = detect.Finish(status);
  EXPECT_EQ(lines.back(), "Found Corvane at COM3.");
  EXPECT_EQ(status, 0);
}

// The port folder need not exist when the wait begins, and may be removed, made anew or
// replaced meanwhile: a device linked in the folder that is there in the end is found.
TEST_F(DetectCommandLine, WaitFollowsThePortFolderWhereverItAppears) {
  namespace fs = std::filesystem;
  const fs::path dir = portMap_.path() / "later" / "ports";
  const fs::path other = portMap_.path() / "other";
  const struct {
    const char* name;
    std::function<void()> before;  // the folder when the program starts
    std::function<void()> during;  // what happens to it while the program waits
  } cases[] = {
      {"made later, two steps at once", [] {}, [&] { fs::create_directories(dir); }},
      {"made one step at a time", [] {},
       [&] {
         fs::create_directory(dir.parent_path());
         fs::create_directory(dir);
       }},
      {"removed and made anew", [&] { fs::create_directories(dir); },
       [&] {
         fs::remove(dir);
         fs::create_directory(dir);
       }},
      {"replaced by another folder", [&] { fs::create_directories(dir); },
       [&] {
         fs::create_directory(other);
         fs::rename(dir, other / "old");
         fs::create_directory(other / "new");
         fs::rename(other / "new", dir);
       }},
  };
  corvane_test::ScopedEnv portDir("COMM_PORT_DIR", dir.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(portMap_.path() / "later");
    fs::remove_all(other);
    c.before();
    Running detect({"--wait=60", "--verbose"});
    ASSERT_TRUE(detect.ReadUntil("COM16: no such port"));
    c.during();
    AddDeviceIn(dir, 4, corvane_sim::Mode::kAnswer);
    int status = -1;
    const std::vector<std::string> lines = detect.Finish(status);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Found Corvane at COM4.");
    EXPECT_EQ(status, 0);
    devices_.clear();
  }
}

// Two ports that appear at once (their folder moved into place) are tried one after the other,
// and with --parallel at the same time.
TEST_F(DetectCommandLine, WaitTriesNewPortsOneAtATimeUnlessParallel) {
  namespace fs = std::filesystem;
  const fs::path dir = portMap_.path() / "ports";
  const fs::path staging = portMap_.path() / "staging";
  corvane_test::ScopedEnv portDir("COMM_PORT_DIR", dir.string());
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "--parallel" : "in order");
    fs::remove_all(dir);
    fs::create_directory(staging);
    std::vector<std::string> arguments{"--wait=60", "--verbose"};
    if (parallel) arguments.emplace_back("--parallel");
    Running detect(arguments);
    ASSERT_TRUE(detect.ReadUntil("COM16: no such port"));
    auto& first = AddDeviceIn(staging, 4, corvane_sim::Mode::kSilent);
    auto& second = AddDeviceIn(staging, 7, corvane_sim::Mode::kSilent);
    fs::rename(staging, dir);
    ASSERT_TRUE(detect.ReadUntil("COM7: opened, no answer to \"?\" or \"M\""));
    ASSERT_EQ(Received(first), "?M");
    ASSERT_EQ(Received(second), "?M");
    // In order the second port's probe follows the first port's last one; at once it comes
    // while the first port still waits for its answer.
    const bool oneAfterTheOther = first.Received().back().when < second.Received().front().when;
    EXPECT_EQ(oneAfterTheOther, !parallel);
    AddDeviceIn(dir, 9, corvane_sim::Mode::kAnswer);
    int status = -1;
    const std::vector<std::string> lines = detect.Finish(status);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Found Corvane at COM9.");
    EXPECT_EQ(status, 0);
    devices_.clear();
  }
}

// A port another program holds, when the wait begins or for the first second of a new port (as
// ModemManager does after a plug-in), is tried again once it is let go of, and found.
TEST_F(DetectCommandLine, WaitTriesABusyPortAgainOnceItIsFree) {
  for (const bool appears : {false, true}) {
    for (const char* mode : {"", "--parallel"}) {
      const std::string what = std::string(mode) + (appears ? " new port" : " held at the start");
      std::optional<comm::TComm> holder;
      holder.emplace(nullptr);
      holder->SetDeviceName("COM3");
      if (!appears) {
        AddDevice(3);
        holder->Open();
      }
      std::vector<std::string> arguments{"--wait=15", "--verbose"};
      if (*mode) arguments.emplace_back(mode);
      Running detect(arguments);
      const char* const busy = "COM3: busy (in use by another program)";
      if (!appears) {
        ASSERT_TRUE(detect.ReadUntil(busy)) << what;
      }
      ASSERT_TRUE(detect.ReadUntil("COM16: no such port")) << what;
      if (appears) {
        // Held before its name leads to it, then moved into the port folder.
        const TempDir staging;
        AddDeviceIn(staging.path(), 3, corvane_sim::Mode::kAnswer);
        holder->SetDeviceName((staging.path() / "com3").string());
        holder->Open();
        std::filesystem::rename(staging.path() / "com3", portMap_.path() / "com3");
        ASSERT_TRUE(detect.ReadUntil(busy)) << what;
      }
      holder.reset();  // let go of
      int status = -1;
      const std::vector<std::string> lines = detect.Finish(status);
      ASSERT_GE(lines.size(), 2u) << what;
      EXPECT_EQ(lines[lines.size() - 2], "COM3: found") << what;
      EXPECT_EQ(lines.back(), "Found Corvane at COM3.") << what;
      EXPECT_EQ(status, 0) << what;
      devices_.clear();
      std::filesystem::remove(portMap_.path() / "com3");  // the link moved in, if any
    }
  }
}

// Ctrl+C while the program only watches, and while it is trying a port that appeared: the
// unfinished attempt is not reported, and the port is closed (a new opener gets it).
TEST_F(DetectCommandLine, CtrlCEndsTheWait) {
  for (const bool probing : {false, true}) {
    for (const char* mode : {"", "--parallel"}) {
      const std::string what = std::string(mode) + (probing ? " while probing" : " while idle");
      std::vector<std::string> arguments{"--wait", "--verbose"};
      if (*mode) arguments.emplace_back(mode);
      Running detect(arguments);
      ASSERT_TRUE(detect.ReadUntil("COM16: no such port")) << what;
      if (probing) {
        auto& silent = AddDevice(3, corvane_sim::Mode::kSilent);
        ASSERT_TRUE(silent.WaitForReceived(1, std::chrono::seconds(30))) << what;
      }
      detect.Signal(SIGINT);
      int status = -1;
      const std::vector<std::string> lines = detect.Finish(status);
      ASSERT_GE(lines.size(), 2u) << what;
      EXPECT_EQ(lines[lines.size() - 2], "COM16: no such port") << what;
      EXPECT_EQ(lines.back(), "Failed!") << what;
      EXPECT_EQ(status, 1) << what;
      if (probing) {
        comm::TComm port(nullptr);
        port.SetDeviceName("COM3");
        EXPECT_NO_THROW(port.Open()) << what;
      }
      devices_.clear();
    }
  }
}

// Where the system gives no signal descriptor, Ctrl+C and SIGTERM still end the wait, its ports
// closed; where it gives no inotify, the wait looks at the ports often and still finds a device.
TEST_F(DetectCommandLine, TheWaitWithoutASignalDescriptorOrInotify) {
  const struct {
    const char* call;
    int error;
    bool signalled;  // ended by SIGTERM; otherwise a device appears
  } cases[] = {{"signalfd", ENOMEM, true},
               {"signalfd", EMFILE, true},
               {"inotify_init1", EMFILE, false},
               {"inotify_init1", ENOMEM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error));
    std::optional<Running> detect;
    {
      const ScopedVariables failing(FailingCall(c.call, c.error));
      // Without a limit, a wait that SIGTERM cannot end never ends; one without a sight of new
      // ports gives up after its 20 s.
      detect.emplace(std::vector<std::string>{c.signalled ? "--wait" : "--wait=20", "--verbose"});
    }
    ASSERT_TRUE(detect->ReadUntil("COM16: no such port"));
    if (c.signalled) {
      detect->Signal(SIGTERM);
      int status = -1;
      const std::vector<std::string> lines = detect->Finish(status);
      EXPECT_EQ(lines.back(), "Failed!");
      EXPECT_EQ(status, 1);
    } else {
      // Once the wait has begun: a device there before its first look needs no watch.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      AddDevice(5);
      int status = -1;
      const std::vector<std::string> lines = detect->Finish(status);
      EXPECT_EQ(lines.back(), "Found Corvane at COM5.");
      EXPECT_EQ(status, 0);
    }
    devices_.clear();
  }
}

// Gives a port the settings of a terminal, as a user's port may have them, and returns them as
// the device reads them back.
termios SettingsOfATerminal(const std::filesystem::path& port) {
  termios settings{};
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::tcgetattr(fd, &settings), 0);
  settings.c_iflag |= ICRNL | IXON;
  settings.c_oflag |= OPOST | ONLCR;
  settings.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
  settings.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  ::cfsetispeed(&settings, B19200);
  ::cfsetospeed(&settings, B19200);
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
  EXPECT_EQ(::tcgetattr(fd, &settings), 0);
  ::close(fd);
  return settings;
}

termios SettingsOf(const std::filesystem::path& port) {
  termios settings{};
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::tcgetattr(fd, &settings), 0);
  ::close(fd);
  return settings;
}

// A port the scan tried is given back with the line settings it had: after an answer, after
// silence, and when a signal ends the scan during the attempt.
TEST_F(DetectCommandLine, APortIsLeftAsItWasFound) {
  const struct {
    const char* name;
    corvane_sim::Mode mode;
    int signal;  // sent once the probe has arrived; 0: none
    int status;
  } cases[] = {{"answering", corvane_sim::Mode::kAnswer, 0, 0},
               {"silent", corvane_sim::Mode::kSilent, 0, 1},
               {"SIGINT", corvane_sim::Mode::kSilent, SIGINT, 1},
               {"SIGTERM", corvane_sim::Mode::kSilent, SIGTERM, 1},
               {"SIGHUP", corvane_sim::Mode::kSilent, SIGHUP, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& device = AddDevice(3, c.mode);
    const termios found = SettingsOfATerminal(device.PortPath());
    Running detect({"--port", "COM3"});
    if (c.signal != 0) {
      ASSERT_TRUE(device.WaitForReceived(1, std::chrono::seconds(30)));
      detect.Signal(c.signal);
    }
    int status = -1;
    detect.Finish(status);
    EXPECT_EQ(status, c.status);
    const termios left = SettingsOf(device.PortPath());
    EXPECT_EQ(left.c_iflag, found.c_iflag);
    EXPECT_EQ(left.c_oflag, found.c_oflag);
    EXPECT_EQ(left.c_cflag, found.c_cflag);
    EXPECT_EQ(left.c_lflag, found.c_lflag);
    EXPECT_EQ(::cfgetospeed(&left), ::cfgetospeed(&found));
    devices_.clear();
  }
}

// --port as users type it: a path (the port folder's link, or the device it leads to), a bare
// number, or the window's port box text; a path that leads nowhere is not found.
TEST_F(DetectCommandLine, PortTakesAPathOrANumber) {
  AddDevice(3);
  const std::string link = (portMap_.path() / "com3").string();
  const std::string device = std::filesystem::canonical(link).string();
  struct Case {
    std::string port;
    std::string out;
  };
  const Case cases[] = {
      {link, "Found Corvane at " + link + ".\n"},
      {device, "Found Corvane at " + device + ".\n"},
      {"3", "Found Corvane at COM3.\n"},
      {"003", "Found Corvane at COM3.\n"},
      {"COM3", "Found Corvane at COM3.\n"},
      // The sentence is a line: its backslashes are escaped (--path prints the path as it is).
      {"\\\\.\\COM3", "Found Corvane at \\\\\\\\.\\\\COM3.\n"},
      {"5", "Failed!\n"},
      {"0", "Failed!\n"},
      {(portMap_.path() / "com5").string(), "Failed!\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunDetect("--port '" + c.port + "'");
    EXPECT_EQ(o.out, c.out) << c.port;
    EXPECT_EQ(o.status, c.out == "Failed!\n" ? 1 : 0) << c.port;
  }
  const Outcome verbose = RunDetect("--verbose --port '" + link + "'");
  EXPECT_EQ(verbose.out, link + ": found\nFound Corvane at " + link + ".\n");
}

// --path: what a script opens, as `picocom "$(corvane-detect --path)"` would; nothing on stdout
// when nothing answered.
TEST_F(DetectCommandLine, PathPrintsWhatAScriptOpens) {
  const Outcome none = RunDetect("--path");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.status, 1);
  AddDevice(2, corvane_sim::Mode::kSilent);
  AddDevice(4);
  const std::string com4 = (portMap_.path() / "com4").string();
  for (const char* mode : {"", "--parallel", "--port 4"}) {
    const Outcome o = RunDetect(std::string("--path ") + mode);
    EXPECT_EQ(o.out, com4 + "\n") << mode;
    EXPECT_EQ(o.status, 0) << mode;
  }
  // The shell's way: the path is a character device that can be opened.
  const Outcome shell = RunShell("test -c \"$('" + std::string(CORVANE_DETECT_PROGRAM) +
                                 "' --path 2>/dev/null)\" && echo opens");
  EXPECT_EQ(shell.out, "opens\n");
  EXPECT_EQ(RunDetect("--path --json").status, 2) << "two answers to one question";
}

// --path prints the path byte for byte, not escaped as a line is, so that "$(...)" names the
// device: a backslash in it stays one (on Windows every \\.\COMn has some).
TEST_F(DetectCommandLine, PathIsPrintedByteForByte) {
  AddDevice(3);
  const std::filesystem::path odd = portMap_.path() / "a\\b\\x1b";
  std::filesystem::create_symlink(std::filesystem::canonical(portMap_.path() / "com3"), odd);
  const Outcome path = RunDetect("--path --port '" + odd.string() + "'");
  EXPECT_EQ(path.out, odd.string() + "\n");
  EXPECT_EQ(path.status, 0);
  const Outcome shell =
      RunShell("test \"$('" + std::string(CORVANE_DETECT_PROGRAM) + "' --path --port '" +
               odd.string() + "')\" = '" + odd.string() + "' && echo same");
  EXPECT_EQ(shell.out, "same\n");
  // The sentence is a line, and says the same path with its backslashes escaped.
  const std::string escaped = portMap_.path().string() + "/a\\\\b\\\\x1b";
  EXPECT_EQ(RunDetect("--port '" + odd.string() + "'").out, "Found Corvane at " + escaped + ".\n");
}

// --all: every device that answers, each on its line with its path, whichever answers first;
// the ports between them are tried as ever.
TEST_F(DetectCommandLine, AllNamesEveryDeviceThatAnswers) {
  using corvane_sim::Mode;
  const auto path = [&](unsigned n) {
    return (portMap_.path() / ("com" + std::to_string(n))).string();
  };
  const Outcome none = RunDetect("--all");
  EXPECT_EQ(none.out, "Failed!\n");
  EXPECT_EQ(none.status, 1);
  AddDevice(2, Mode::kDelay);  // answers last, listed first
  AddDevice(3, Mode::kSilent);
  AddDevice(5, Mode::kAnswerM);
  AddDevice(9);
  const Outcome all = RunDetect("--all");
  EXPECT_EQ(all.out, "Found Corvane at COM2 (" + path(2) + ").\nFound Corvane at COM5 (" + path(5) +
                         ").\nFound Corvane at COM9 (" + path(9) + ").\n");
  EXPECT_EQ(all.status, 0);
  const Outcome paths = RunDetect("--all --path");
  EXPECT_EQ(paths.out, path(2) + "\n" + path(5) + "\n" + path(9) + "\n");
  const Outcome verbose = RunDetect("--all --verbose --ports 1-10");
  EXPECT_NE(verbose.out.find("COM3: opened, no answer to \"?\" or \"M\"\nCOM4: no such port\n"
                             "COM5: found\n"),
            std::string::npos)
      << verbose.out;
  EXPECT_TRUE(verbose.out.ends_with("COM9: found\nCOM10: no such port\nFound Corvane at COM2 (" +
                                    path(2) + ").\nFound Corvane at COM5 (" + path(5) +
                                    ").\nFound Corvane at COM9 (" + path(9) + ").\n"))
      << verbose.out;
}

// --all with --wait: nothing answers at first; the wait ends once a new port has answered and
// the ports being tried with it have ended, each device that answered named.
TEST_F(DetectCommandLine, AllWithWaitEndsOnceANewPortHasAnswered) {
  auto& silent = AddDevice(2, corvane_sim::Mode::kSilent);
  Running detect({"--all", "--wait=60", "--verbose"});
  ASSERT_TRUE(detect.ReadUntil("COM16: no such port"));
  AddDevice(6);
  int status = -1;
  const std::vector<std::string> lines = detect.Finish(status);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "COM6: found");
  EXPECT_EQ(lines.back(), "Found Corvane at COM6 (" + (portMap_.path() / "com6").string() + ").");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Received(silent), "?M") << "the silent port was tried again";
}

// --usb picks ports by their USB device: a pseudo-terminal has none, so nothing is tried and
// nothing listed, and the user is told why.
TEST_F(DetectCommandLine, UsbFilterLeavesOutPortsOfNoUsbDevice) {
  auto& device = AddDevice(3);
  const Outcome scan = RunDetectWithErrors("--usb 0403:6001 --verbose");
  EXPECT_EQ(scan.out, "Failed!\n");
  EXPECT_EQ(scan.status, 1);
  const Outcome list = RunDetectWithErrors("--list --usb 0403:6001:A50285BI");
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "corvane-detect: no port here belongs to a USB device --usb names\n");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(device.Received().size(), 0u) << "a port of no USB device was probed";
  EXPECT_EQ(RunDetect("--usb 0403").status, 2);
}

// What python's json module reads from the document: one line per attempt (port, outcome, the
// code points of its path, answer byte), then found, port, result and port text.
const char* const kJsonReader = R"(
import json, sys
def points(text):
    return 'null' if text is None else ' '.join('%x' % ord(c) for c in text)
with open(sys.argv[1], encoding='utf-8') as f:
    d = json.load(f)
for a in d['attempts']:
    print(a['port'], a['outcome'], points(a['path']), a.get('answer'), type(a['ms']).__name__)
print(d['found'], d['port'], d['result'], points(d.get('port_text')))
)";

std::string CodePoints(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
    if (!out.empty()) out += ' ';
    out += hex;
  }
  return out;
}

std::u32string Ascii(const std::string& text) { return {text.begin(), text.end()}; }

class DetectJsonOutput : public DetectCommandLine {
 protected:
  // Runs the program with --json (after prefix, a command that runs it), checks the document
  // against the schema and with python's json module, and returns what the reader printed.
  Outcome ReadJson(const std::string& arguments, const std::string& prefix = "",
                   const std::string& program = CORVANE_DETECT_PROGRAM) {
    const auto document = portMap_.path() / "document.json";
    const auto reader = portMap_.path() / "reader.py";
    std::ofstream(reader) << kJsonReader;
    status_ =
        RunDetect("--json " + arguments + " >'" + document.string() + "'", prefix, program).status;
    EXPECT_EQ(SchemaFaults(document), "") << arguments;
    return RunShell("python3 '" + reader.string() + "' '" + document.string() + "' 2>&1");
  }
  int status_ = -1;
};

// Every kind of port, in a port folder whose name holds a quote, a backslash, a control
// character, a newline, a non-ASCII letter and a byte that is not UTF-8.
TEST_F(DetectJsonOutput, EveryAttemptWithItsOutcomeAndTheResult) {
  const std::string oddName = "po\"rt\\ \x01\xc3\xa9\xff\n";
  const std::u32string oddPoints = U"po\"rt\\ \x01\xe9\xfffd\n";
  const auto dir = portMap_.path() / oddName;
  std::filesystem::create_directory(dir);
  ScopedEnv portMap("COMM_PORT_DIR", dir.string());
  std::ofstream(dir / "file") << "text";
  std::filesystem::create_symlink(dir / "file", dir / "com2");
  AddDeviceIn(dir, 3, corvane_sim::Mode::kSilent);
  AddDeviceIn(dir, 4, corvane_sim::Mode::kOther);  // answers 0x21
  AddDeviceIn(dir, 6, corvane_sim::Mode::kAnswer);

  const auto path = [&](unsigned n) {
    return CodePoints(Ascii(portMap_.path().string() + "/") + oddPoints +
                      Ascii("/com" + std::to_string(n)));
  };
  const std::string expected =
      "COM1 no_such_port null None int\n"
      "COM2 not_serial " +
      path(2) + " None int\n" + "COM3 no_answer " + path(3) + " None int\n" + "COM4 other_answer " +
      path(4) + " 33 int\n" + "COM5 no_such_port null None int\n" + "COM6 found " + path(6) +
      " 35 int\n" + "True COM6 Found Corvane at COM6. null\n";
  for (const char* mode : {"", "--parallel"}) {
    const Outcome o = ReadJson(mode);
    EXPECT_EQ(o.out, expected) << mode;
    EXPECT_EQ(o.status, 0) << mode;
    EXPECT_EQ(status_, 0) << mode;
  }
}

TEST_F(DetectJsonOutput, PortTextWithQuotesControlsAndOtherBytes) {
  const Outcome o = ReadJson("--port " + ShellBytes("C\"M3\\001\\n\\303\\251\\377"));
  EXPECT_EQ(o.out, "False None Failed! " + CodePoints(U"C\"M3\x01\n\xe9\xfffd") + "\n");
  EXPECT_EQ(status_, 1);
  AddDevice(3);
  const Outcome quoted = ReadJson("--port 'C\"M3'");
  EXPECT_EQ(quoted.out, "COM3 found " + CodePoints(Ascii((portMap_.path() / "com3").string())) +
                            " 35 int\nTrue COM3 Found Corvane at COM3. " + CodePoints(U"C\"M3") +
                            "\n");
  EXPECT_EQ(status_, 0);
}

// --list --json: the list as JSON, a link target with a newline and a quote in it included.
TEST_F(DetectJsonOutput, ListOfPorts) {
  TempDir devices;
  namespace fs = std::filesystem;
  std::ofstream(devices.path() / "tty\"A\n") << "";
  fs::create_symlink(devices.path() / "tty\"A\n", portMap_.path() / "com3");
  const auto reader = portMap_.path() / "list.py";
  const auto document = portMap_.path() / "list.json";
  std::ofstream(reader) << "import json, sys\n"
                           "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                           "for p in d['ports']:\n"
                           "    print(p['name'], p['path'], repr(p['device']), p['aliases'])\n";
  EXPECT_EQ(RunDetect("--list --json >'" + document.string() + "'").status, 0);
  EXPECT_EQ(SchemaFaults(document), "");
  const Outcome o = RunShell("python3 '" + reader.string() + "' '" + document.string() + "' 2>&1");
  EXPECT_EQ(o.out, "COM3 " + (portMap_.path() / "com3").string() + " '" +
                       fs::canonical(devices.path()).string() + "/tty\"A\\n' []\n");
}

// --all --json: every device that answered, in the document the schema describes.
TEST_F(DetectJsonOutput, AllListsEveryDevice) {
  AddDevice(3);
  AddDevice(7, corvane_sim::Mode::kAnswerM);
  const auto document = portMap_.path() / "all.json";
  EXPECT_EQ(RunDetect("--all --json >'" + document.string() + "'").status, 0);
  EXPECT_EQ(SchemaFaults(document), "");
  const Outcome o = RunShell(
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "print(d['port'], [(x['port'], x['path']) for x in d['devices']])\" '" +
      document.string() + "'");
  EXPECT_EQ(o.out, "COM3 [('COM3', '" + (portMap_.path() / "com3").string() + "'), ('COM7', '" +
                       (portMap_.path() / "com7").string() + "')]\n");
}

// A refused permission and a busy port are outcomes of their own; the exit status says that a
// permission was missing. Run as nobody, who may open COM5 but not COM3.
TEST_F(DetectJsonOutput, AccessDeniedApartFromBusy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the device a group and run as nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  const ReachableByAll reachable;
  ASSERT_TRUE(reachable.found()) << "no temporary folder every user may search";
  const std::string denied =
      AddDeviceIn(reachable.ports(), 3, corvane_sim::Mode::kAnswer).PortPath().string();
  ASSERT_EQ(::chmod(denied.c_str(), 0600), 0);
  const std::string open =
      AddDeviceIn(reachable.ports(), 5, corvane_sim::Mode::kAnswer).PortPath().string();
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  comm::TComm holder(nullptr);  // another program's hold on COM5
  holder.SetDeviceName("COM5");
  holder.Open();
  const Outcome o = ReadJson("", "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups",
                             reachable.program());
  const std::string link = CodePoints(Ascii(reachable.ports().string() + "/com"));
  EXPECT_TRUE(
      o.out.starts_with("COM1 no_such_port null None int\n"
                        "COM2 no_such_port null None int\n"
                        "COM3 access_denied " +
                        link +
                        " 33 None int\n"
                        "COM4 no_such_port null None int\n"
                        "COM5 busy " +
                        link + " 35 None int\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("False None Failed! null\n")) << o.out;
  EXPECT_EQ(status_, 4);
}

// The schema holds the program to its documents: what it must not write is refused.
TEST_F(DetectJsonOutput, TheSchemaRefusesWhatTheProgramMustNotWrite) {
  AddDevice(3);
  const auto document = portMap_.path() / "good.json";
  ASSERT_EQ(RunDetect("--json >'" + document.string() + "'").status, 0);
  std::ifstream file(document);
  const std::string good{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_EQ(SchemaFaults(document), "");
  // The program's own check refuses each; a reader, who holds a newer program's document to the
  // schema it knows, takes a field added within the schema version, in the scan or an attempt.
  const struct {
    const char* fault;
    std::string from, to;
    bool readerTakes = false;
  } cases[] = {
      {"another schema version", "\"schema_version\": 1", "\"schema_version\": 2"},
      {"no schema version", "\"schema_version\": 1,", ""},
      {"an unknown outcome", "\"outcome\": \"found\"", "\"outcome\": \"busy_or_found\""},
      {"found without its answer byte", ", \"answer\": 35", ""},
      {"an unknown field", "\"found\": true", "\"found\": true, \"extra\": 1", true},
      {"an unknown field in an attempt", "\"ms\": ", "\"extra\": [1], \"ms\": ", true},
      {"a field of another type", "\"found\": true", "\"found\": 1"},
      {"found, but the port is null", "\"port\": \"COM3\",", "\"port\": null,"},
      {"not JSON", "}", ""},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    const std::size_t at = bad.rfind(c.from);
    ASSERT_NE(at, std::string::npos) << c.fault << ": " << good;
    bad.replace(at, c.from.size(), c.to);
    const auto path = portMap_.path() / "bad.json";
    std::ofstream(path) << bad;
    EXPECT_NE(SchemaFaults(path), "") << c.fault;
    EXPECT_EQ(SchemaFaults(path, Reading::Open) == "", c.readerTakes) << c.fault;
  }
}

// The trace of the window's controls goes to stderr: the document on stdout stays whole.
TEST_F(DetectJsonOutput, TheTraceLeavesTheDocumentWhole) {
  AddDevice(3);
  const auto errors = portMap_.path() / "trace";
  const Outcome o = ReadJson("--port COM3 2>'" + errors.string() + "'", "CORVANE_VCL_TRACE=1");
  EXPECT_EQ(o.out, "COM3 found " + CodePoints(Ascii((portMap_.path() / "com3").string())) +
                       " 35 int\nTrue COM3 Found Corvane at COM3. " + CodePoints(U"COM3") + "\n");
  std::ifstream file(errors);
  const std::string trace{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(trace.find("\nlbPrompt.Caption=Found Corvane at COM3.\n"), std::string::npos) << trace;
}

TEST_F(DetectCommandLine, VerboseEscapesThePortText) {
  const Outcome o = RunDetect("--verbose --port " + ShellBytes("X\\033Y\\nZ\\377"));
  EXPECT_EQ(o.out, "no port tried: \"X\\x1bY\\nZ\\xff\" names no port number\nFailed!\n");
  EXPECT_EQ(o.status, 1);
}

// Output that cannot be written is no success: the program says so on stderr.
TEST_F(DetectCommandLine, LostOutputIsAnError) {
  AddDevice(3);
  for (const char* arguments : {"--port COM3", "--port COM5", "--verbose --port COM3", "--list",
                                "--help", "--json --port COM3", "--list --json"}) {
    for (const char* redirection : {">/dev/full", ">&-"}) {
      const Outcome o = RunShell("'" + std::string(CORVANE_DETECT_PROGRAM) + "' " + arguments +
                                 " 2>&1 " + redirection);
      EXPECT_EQ(o.status, 3) << arguments << " " << redirection;
      EXPECT_TRUE(o.out.starts_with("corvane-detect: cannot write the output: "))
          << arguments << " " << redirection << ": " << o.out;
    }
  }
}

// A reader that stops after the first line (head -n 1): the next write fails, and the program
// ends with status 3 and its message instead of being killed by SIGPIPE; the scan ends there,
// its ports closed (a new opener gets them), and a wait is not begun.
TEST_F(DetectCommandLine, AClosedPipeEndsTheScanInOrder) {
  AddDevice(2, corvane_sim::Mode::kSilent);
  AddDevice(3, corvane_sim::Mode::kSilent);
  AddDevice(9);
  const TempDir dir;
  for (const char* options :
       {"--verbose", "--verbose --parallel", "--verbose --wait", "--verbose --parallel --wait"}) {
    SCOPED_TRACE(options);
    const std::string status = dir / "status";
    const std::string errors = dir / "stderr";
    const auto start = std::chrono::steady_clock::now();
    // COM1's line comes at once, COM2's a second later: head has gone by then.
    const Outcome o = RunShell("{ '" + std::string(CORVANE_DETECT_PROGRAM) + "' " + options +
                               " 2>'" + errors + "'; echo $? >'" + status + "'; } | head -n 1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::ifstream statusFile(status);
    std::string code;
    std::getline(statusFile, code);
    EXPECT_EQ(code, "3") << "141 is SIGPIPE";
    std::ifstream errorFile(errors);
    const std::string said((std::istreambuf_iterator<char>(errorFile)),
                           std::istreambuf_iterator<char>());
    EXPECT_TRUE(said.starts_with("corvane-detect: cannot write the output: ")) << said;
    for (const char* name : {"COM2", "COM3", "COM9"}) {
      comm::TComm port(nullptr);
      port.SetDeviceName(name);
      EXPECT_NO_THROW(port.Open()) << name << " left busy";
    }
  }
}

// A system call that fails where the device has no part in it: the port is not reported found
// when the program could not make sure it was free, and a call a signal cut short is made again.
TEST_F(DetectCommandLine, AFailedSystemCallIsNoAnswerOfTheDevice) {
  AddDevice(3);
  const struct {
    const char* call;
    int error;
    int every;
    const char* arguments;
    const char* out;  // its start
    int status;
  } cases[] = {
      // The lock of another program cannot be told from none: the port is not opened.
      {"flock", ENOLCK, 1, "--verbose --port COM3", "COM3: could not be used", 1},
      {"flock", ENOLCK, 1, "--verbose --parallel",
       "COM1: no such port\nCOM2: no such port\nCOM3: could", 1},
      // No thread for a port's monitor: a lack of resources, so not every port could be tried.
      {"pthread_create", EAGAIN, 1, "--verbose --port COM3", "COM3: could not be used", 5},
      {"pthread_create", EAGAIN, 1, "--verbose --parallel",
       "COM1: no such port\nCOM2: no such port\nCOM3: could", 5},
      // A tty request cut short by a signal is made again.
      {"ioctl", EINTR, 2, "--verbose --port COM3", "COM3: found\nFound Corvane at COM3.\n", 0},
      {"ioctl", EINTR, 2, "--verbose", "COM1: no such port\nCOM2: no such port\nCOM3: found\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.arguments);
    const Outcome o = RunDetect(c.arguments, Prefix(FailingCall(c.call, c.error, c.every)));
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    EXPECT_EQ(o.status, c.status);
  }
}

// A port folder that cannot be read is no empty list: --list says so and ends with status 1.
TEST_F(DetectCommandLine, ListSaysWhatItCouldNotRead) {
  namespace fs = std::filesystem;
  AddDevice(3);
  const fs::path loop = portMap_.path() / "loop";
  fs::create_symlink(loop, loop);
  for (const fs::path& dir : {portMap_.path() / "com3", loop}) {
    SCOPED_TRACE(dir);
    const corvane_test::ScopedEnv portDir("COMM_PORT_DIR", dir.string());
    for (const char* arguments : {"--list", "--list --json"}) {
      const Outcome o = RunDetectWithErrors(arguments);
      EXPECT_EQ(o.status, 1) << arguments;
      EXPECT_TRUE(o.err.starts_with("corvane-detect: could not read " + dir.string() + ": "))
          << arguments << ": " << o.err;
    }
  }
}

// A link target's newline cannot forge a line of the list, and a folder is no port.
TEST_F(DetectCommandLine, ListEscapesLinkTargetsAndLeavesOutFolders) {
  TempDir devices;
  namespace fs = std::filesystem;
  const std::string forged = "a\nCOM9   \x1b[2Jb";
  std::ofstream(devices.path() / forged) << "";
  fs::create_symlink(devices.path() / forged, portMap_.path() / "com2");
  fs::create_directory(devices.path() / "folder");
  fs::create_symlink(devices.path() / "folder", portMap_.path() / "com4");
  fs::create_directory(portMap_.path() / "com5");

  const std::string target = fs::canonical(devices.path()).string();
  const Outcome o = RunDetect("--list");
  EXPECT_EQ(o.out, "COM2   " + portMap_.path().string() + "/com2 -> " + target +
                       "/a\\nCOM9   \\x1b[2Jb\n");
  EXPECT_EQ(o.status, 0);
}

}  // namespace
}  // namespace app_test

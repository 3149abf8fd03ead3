// The corvane-sim program, run as scripts and other test programs run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "port_helpers.h"

// Runs the built corvane-sim as a child process and judges it from outside, by its output lines,
// exit status, links, log and the answers on its pseudo-terminal. `Program` spawns the child with
// its output on pipes. Tests that open a port first wait for the "ready" line, then exchange
// bytes, and end the child by a signal or let it end itself. `WaitExit` reaps the child and clears
// the stored pid, after which the destructor leaves it alone. POSIX leaves it to the program to
// declare `environ`, which hands this process's environment to the child.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using corvane::UniqueFd;
using sim_test::OpenPort;
using sim_test::ReadAllFor;
using sim_test::ReadBytes;
using sim_test::TempDir;
using sim_test::WriteByte;

constexpr auto kStartWait = 10s;  // loose: sanitizer builds start slowly
constexpr auto kAnswerWait = 1000ms;

// A corvane-sim process with its standard output and error on pipes. Killed and reaped when the
// test ends without having seen it end.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe descriptors out of the child. The copies made by dup2
    // do not carry the flag, so its standard output and error survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    stdout_ = UniqueFd(out[0]);
    stderr_ = UniqueFd(err[0]);
    // The parent's write ends close when the constructor returns. If they stayed open,
    // `ReadErrors` would never reach end of file.
    UniqueFd out_write(out[1]);
    UniqueFd err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);
    args.insert(args.begin(), CORVANE_SIM_PROGRAM);
    // The pointers refer to the strings in `args`, so they are collected after the insert, which
    // can move those strings, and `args` must live until the spawn returns.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int error =
        posix_spawn(&pid_, CORVANE_SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn");
  }
  ~Program() {
    // The guard matters: kill with pid -1 signals every process the user may signal, and a reaped
    // pid may already belong to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both try to kill and reap the same child.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, or empty after timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    // One fixed deadline for the whole call, so output arriving in pieces does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the pipe because one read may bring several lines. If the
      // path and the "ready" line arrive together, the second call is answered from here.
      if (const auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_.Get(), POLLIN, 0};
      // The remaining time was cut down to whole milliseconds; one more lets the poll sleep past
      // the deadline instead of waking just short of it. Time-out and interruption both go back to
      // the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(stdout_.Get(), buffer, sizeof buffer);
      // End of output gives an empty string just like a time-out, and a last line without a
      // newline is not returned.
      if (n <= 0) return {};
      out_buffer_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // All of standard error (the process must have ended or closed it).
  std::string ReadErrors() {
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // These reads block until end of file, so calling this while the child still holds its
    // standard error open would hang the test.
    while ((n = ::read(stderr_.Get(), buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // The exit status once the process has ended within timeout; -1 when it did not end normally
  // in time.
  int WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Once reaped, the pid can be reused by the system; clearing it keeps the destructor from
        // killing a stranger.
        pid_ = -1;
        // A child killed by a signal gives -1, the same as one that has not ended in time.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // User plus system CPU time so far, from /proc, in clock ticks.
  long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so counting starts after the last
    // ')'. For "42 (a) b) S 1" the remainder is "S 1", which makes S field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields after "(comm)": state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) utime = std::stol(field);
      if (number == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string out_buffer_;
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a text
// mismatch.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool LinkExists(const std::filesystem::path& path) {
  // Looks at the link itself without following it. A link left behind after its pseudo-terminal is
  // gone would dangle, and a plain exists() would report it as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

TEST(SimProgram, PublishesAnswersLogsAndCleansUpOnSigterm) {
  TempDir dir;
  const auto link = dir.path() / "com3";
  const auto log = dir.path() / "sim.log";
  const auto ready = dir.path() / "ready";
  Program program({"--dir", dir.path().string(), "--port", "3", "--log", log.string(),
                   "--ready-file", ready.string()});
  ASSERT_EQ(program.ReadLine(kStartWait), "ready " + link.string());
  EXPECT_EQ(FileText(ready), link.string() + "\n");
  ASSERT_TRUE(std::filesystem::is_symlink(link));

  auto port = OpenPort(link);
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  EXPECT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitExit(5s), 0);
  EXPECT_FALSE(LinkExists(link));
  // The device side is gone: the port hangs up. (Whether its path still exists says nothing:
  // another process may already have been given a pseudo-terminal with the same number.)
  pollfd hangup{port.Get(), POLLIN, 0};
  // No waiting is needed, since the process has already been reaped. poll reports POLLHUP without
  // being asked for it.
  ASSERT_EQ(::poll(&hangup, 1, 0), 1);
  EXPECT_TRUE(hangup.revents & POLLHUP);
  const std::string text = FileText(log);
  // The '?' sent above is 0x3f and the '#' received is 0x23, so the log must show both directions
  // of that exchange.
  EXPECT_NE(text.find(" rx 0x3f\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" tx 0x23\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" end stopped\n"), std::string::npos) << text;
}

TEST(SimProgram, EndsCleanlyOnSigint) {
  TempDir dir;
  Program program({"--dir", dir.path().string(), "--port", "1", "--mode", "silent"});
  ASSERT_EQ(program.ReadLine(kStartWait), "ready " + (dir.path() / "com1").string());
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  EXPECT_EQ(program.WaitExit(5s), 0);
  EXPECT_FALSE(LinkExists(dir.path() / "com1"));
}

TEST(SimProgram, PrintPathNamesThePtyItAnswersOn) {
  Program program({"--print-path", "--mode", "other", "--reply-byte", "0x2a"});
  const std::string port_path = program.ReadLine(kStartWait);
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  ASSERT_EQ(port_path.rfind("/dev/pts/", 0), 0u) << port_path;
  EXPECT_EQ(program.ReadLine(kStartWait), "ready " + port_path);
  auto port = OpenPort(port_path);
  ASSERT_TRUE(WriteByte(port.Get(), 'M'));
  // 0x2a, the reply byte given on the command line, is '*'.
  EXPECT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "*");
}

TEST(SimProgram, IdlesWithoutCpuBetweenOpenings) {
  TempDir dir;
  const auto link = dir.path() / "com2";
  Program program({"--dir", dir.path().string(), "--port", "2"});
  ASSERT_EQ(program.ReadLine(kStartWait), "ready " + link.string());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto port = OpenPort(link, /*exclusive=*/true);
    ASSERT_TRUE(WriteByte(port.Get(), '?'));
    ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
    // Exclusive mode has to be released before the close, or the open in the next round could be
    // refused.
    sim_test::ClosePort(port);
  }
  // Taken after the 20 openings, so start-up and answering are not counted and a loop left
  // spinning by a closed port would show.
  const long before = program.CpuTicks();
  std::this_thread::sleep_for(1s);
  // A spinning device would use the whole second (about 100 ticks).
  EXPECT_LE(program.CpuTicks() - before, 10);
}

TEST(SimProgram, VanishEndsTheProcessAndTheLink) {
  TempDir dir;
  const auto link = dir.path() / "com4";
  Program program({"--dir", dir.path().string(), "--port", "4", "--mode", "vanish"});
  ASSERT_EQ(program.ReadLine(kStartWait), "ready " + link.string());
  auto port = OpenPort(link);
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  EXPECT_NE(sim_test::WaitForHangup(port.Get(), kAnswerWait) & POLLHUP, 0);
  EXPECT_EQ(program.WaitExit(5s), 0);
  EXPECT_FALSE(LinkExists(link));
}

TEST(SimProgram, CountEndsTheProcessOnceThePortIsClosed) {
  Program program({"--count", "1", "--mode", "answer-m"});
  const std::string ready = program.ReadLine(kStartWait);
  ASSERT_EQ(ready.rfind("ready /dev/pts/", 0), 0u) << ready;
  {
    // Skips the six characters of "ready " to leave the path. The enclosing block closes the port
    // before the wait for the exit, as the process is expected to end on that close.
    auto port = OpenPort(ready.substr(6));
    ASSERT_TRUE(WriteByte(port.Get(), '?'));
    // In this mode '?' must go unanswered, so the whole 150 ms has to pass in silence before 'M'
    // is tried.
    EXPECT_EQ(ReadAllFor(port.Get(), 150ms), "");
    ASSERT_TRUE(WriteByte(port.Get(), 'M'));
    EXPECT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  }
  EXPECT_EQ(program.WaitExit(5s), 0);
}

TEST(SimProgram, HelpAndUsageErrors) {
  {
    Program program({"--help"});
    EXPECT_EQ(program.ReadLine(kStartWait), "Usage: corvane-sim [OPTION]...");
    EXPECT_EQ(program.WaitExit(5s), 0);
  }
  {
    Program program({"--mode", "loud"});
    EXPECT_EQ(program.WaitExit(5s), 2);
    // Read after the exit, when the pipe is sure to reach its end.
    EXPECT_EQ(program.ReadErrors(),
              "corvane-sim: --mode: unknown mode \"loud\"\nTry 'corvane-sim --help'.\n");
  }
}

TEST(SimProgram, TakenNameFailsWithStatusOne) {
  TempDir dir;
  { std::ofstream(dir.path() / "com5") << "taken"; }
  Program program({"--dir", dir.path().string(), "--port", "5"});
  EXPECT_EQ(program.WaitExit(5s), 1);
  EXPECT_EQ(program.ReadErrors(),
            "corvane-sim: " + (dir.path() / "com5").string() + ": already exists\n");
  // The file that held the name must keep its content: the program has to fail without replacing
  // it.
  EXPECT_EQ(FileText(dir.path() / "com5"), "taken");
}

}  // namespace

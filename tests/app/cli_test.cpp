// corvane-detect, run as a program against simulated devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_support.h"

namespace app_test {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with arguments (already quoted for the shell), after the prefix (a command
// that runs it, such as setpriv); stderr is dropped.
Outcome RunDetect(const std::string& arguments, const std::string& prefix = "") {
  const std::string command =
      prefix + " '" + CORVANE_DETECT_PROGRAM + "' " + arguments + " 2>/dev/null";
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

class CommandLine : public ::testing::Test {
 protected:
  corvane_sim::SimulatedDevice& AddDevice(unsigned port,
                                          corvane_sim::Mode mode = corvane_sim::Mode::kAnswer) {
    corvane_sim::Options options;
    options.mode = mode;
    options.link_dir = portDir_.path();
    options.port = port;
    devices_.push_back(std::make_unique<corvane_sim::SimulatedDevice>(options));
    return *devices_.back();
  }

  TempDir portDir_;
  ScopedEnv portMap_{"COMM_PORT_DIR", portDir_.path().string()};  // inherited by the program
  std::vector<std::unique_ptr<corvane_sim::SimulatedDevice>> devices_;
};

TEST_F(CommandLine, AutoDetectPrintsTheResultAndSucceeds) {
  AddDevice(3);
  const Outcome o = RunDetect("");
  EXPECT_EQ(o.out, "Found Corvane at COM3.\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(CommandLine, PortTextGoesIntoThePortBox) {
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

TEST_F(CommandLine, UnusableArguments) {
  for (const char* arguments : {"--bogus", "--port", "COM3", "--port COM3 --port COM4"}) {
    const Outcome o = RunDetect(arguments);
    EXPECT_EQ(o.status, 2) << arguments;
    EXPECT_EQ(o.out, "") << arguments;
  }
  const Outcome help = RunDetect("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: corvane-detect [--port TEXT] [--verbose]"), std::string::npos);
}

// One auto-detect run meets every kind of port before the Corvane on COM6.
TEST_F(CommandLine, VerboseSaysWhatCameOfEachPort) {
  std::ofstream(portDir_.path() / "file") << "text";
  std::filesystem::create_symlink(portDir_.path() / "file", portDir_.path() / "com2");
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

TEST_F(CommandLine, VerboseWithOnePort) {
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

// A port the user may not open: the same error as a busy one from the component, told apart by
// the device's permissions. Root opens anything, so as root the program runs as nobody.
TEST_F(CommandLine, VerboseNamesTheDialoutGroupWhenThePermissionIsMissing) {
  std::string prefix;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
    prefix = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";
    ASSERT_EQ(::chmod(portDir_.path().c_str(), 0755), 0);  // nobody must reach the link
  }
  const auto device = portDir_.path() / "device";
  std::ofstream(device) << "";
  ASSERT_EQ(::chmod(device.c_str(), 0), 0);
  std::filesystem::create_symlink(device, portDir_.path() / "com3");

  const Outcome o = RunDetect("--verbose --port COM3", prefix);
  EXPECT_EQ(o.out, "COM3: access denied (is the user in the dialout group?)\nFailed!\n");
  EXPECT_EQ(o.status, 1);
}

// Devices that are no serial line, and a device that hangs up during its answer wait.
TEST_F(CommandLine, VerboseTellsWhatIsNoLineAndWhatHungUp) {
  namespace fs = std::filesystem;
  fs::create_symlink("/dev/urandom", portDir_.path() / "com1");
  fs::create_symlink("/dev/ptmx", portDir_.path() / "com2");
  corvane_sim::SimulatedDevice& vanishing = AddDevice(3, corvane_sim::Mode::kVanish);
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
TEST_F(CommandLine, TheTerminalTheProgramRunsInIsNeverProbed) {
  if (::access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "needs setsid to give a terminal";
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  std::filesystem::create_symlink(terminal, portDir_.path() / "com4");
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
  EXPECT_EQ(list.out, "COM4   " + (portDir_.path() / "com4").string() + " -> " + terminal +
                          "  [the terminal this program runs in, never probed]\n");
  EXPECT_TRUE(cooked()) << "the terminal was made raw";
  // With no opener left on the terminal's side the device side reads an error, never a byte.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_LE(::read(master, &byte, 1), 0) << "a probe reached the terminal: " << byte;
  ::close(master);
}

// A port folder the user may not search hides its ports: they are denied, not missing.
TEST_F(CommandLine, APortFolderTheUserMayNotSearchIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  AddDevice(3);
  ASSERT_EQ(::chmod(portDir_.path().c_str(), 0700), 0);  // root's own: nobody may not search it
  const Outcome o = RunDetect("--verbose --port COM3",
                              "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(o.out, "COM3: access denied (the port folder may not be searched)\nFailed!\n");
  EXPECT_EQ(o.status, 1);
}

TEST_F(CommandLine, ListNamesTheLinksOfThePortDirectory) {
  TempDir devices;
  std::ofstream(devices.path() / "ttyUSB0") << "";
  std::ofstream(devices.path() / "ttyACM1") << "";
  namespace fs = std::filesystem;
  fs::create_symlink(devices.path() / "ttyUSB0", portDir_.path() / "com3");
  fs::create_symlink(devices.path() / "ttyACM1", portDir_.path() / "com12");
  // A link whose device is gone: opening COM5 finds no port, so it is no port to list.
  fs::create_symlink(devices.path() / "ttyUSB9", portDir_.path() / "com5");
  std::ofstream(portDir_.path() / "notes") << "not a port";

  const std::string dir = portDir_.path().string();
  const std::string target = fs::canonical(devices.path()).string();
  const Outcome o = RunDetect("--list");
  EXPECT_EQ(o.out, "COM3   " + dir + "/com3 -> " + target + "/ttyUSB0\n" +  //
                       "COM12  " + dir + "/com12 -> " + target + "/ttyACM1\n");
  EXPECT_EQ(o.status, 0);

  fs::remove_all(portDir_.path() / "com3");
  fs::remove_all(portDir_.path() / "com12");
  const Outcome none = RunDetect("--list");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.status, 0);

  for (const char* arguments : {"--list --port COM3", "--verbose --list"}) {
    const Outcome o2 = RunDetect(arguments);
    EXPECT_EQ(o2.status, 2) << arguments;
    EXPECT_EQ(o2.out, "") << arguments;
  }
}

}  // namespace
}  // namespace app_test

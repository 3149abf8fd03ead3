// The simulated device, in-process, seen from the port side of its pty.
#include "simulated_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <regex>
#include <thread>

#include "port_helpers.h"

namespace {

using namespace std::chrono_literals;
using corvane_sim::EndReason;
using corvane_sim::Mode;
using corvane_sim::Options;
using corvane_sim::SimulatedDevice;
using sim_test::OpenPort;
using sim_test::ReadAllFor;
using sim_test::ReadBytes;
using sim_test::TempDir;
using sim_test::UniqueFd;
using sim_test::WriteByte;

constexpr auto kAnswerWait = 1000ms;  // loose: an answer normally takes well under 1 ms
constexpr auto kQuiet = 150ms;        // how long "nothing more came" is watched

// The other options keep their defaults, so a test sets by hand just the ones it is about.
Options WithMode(Mode mode) {
  Options options;
  options.mode = mode;
  return options;
}

// ---------------------------------------------------------------------------------------------
// Every mode, probe by probe.

struct Step {
  char sent;
  std::string expected;  // empty: nothing may come
};

// The name becomes the last part of a generated test name, so googletest needs it to be unique in
// the list and made of letters, digits or underscores. The steps run in order on one device.
struct ModeCase {
  std::string name;
  Options options;
  std::vector<Step> steps;
};

// Options are copied into each case, so one object can be changed between two pushes and an
// earlier case keeps the values it was pushed with. For instance, delayed goes in first as kAnswer
// with 120 ms, then as kAnswerM with the same 120 ms.
std::vector<ModeCase> ModeCases() {
  using namespace std::string_literals;
  std::vector<ModeCase> cases;
  cases.push_back({"Answer", WithMode(Mode::kAnswer), {{'?', "#"}, {'M', "#"}, {'x', ""}}});
  // Lower-case 'm' must stay unanswered although 'M' is a probe. The closing '?' shows that the
  // ignored bytes did not stop the device from answering.
  cases.push_back({"AnswerIgnoresNonProbes",
                   WithMode(Mode::kAnswer),
                   {{'#', ""}, {'\0', ""}, {'m', ""}, {'?', "#"}}});
  // The second '?' comes after an answered 'M', to show that one answer does not make the device
  // start answering the other probe.
  cases.push_back({"AnswerM", WithMode(Mode::kAnswerM), {{'?', ""}, {'M', "#"}, {'?', ""}}});
  Options other = WithMode(Mode::kOther);
  cases.push_back({"OtherDefaultByte", other, {{'?', "!"}, {'M', "!"}}});
  // Bytes a cooked terminal would turn into something else: CR, XON, NUL.
  other.reply_byte = 0x0D;
  cases.push_back({"OtherCarriageReturn", other, {{'?', "\r"}, {'M', "\r"}}});
  other.reply_byte = 0x11;
  cases.push_back({"OtherXon", other, {{'?', "\x11"}}});
  other.reply_byte = 0x00;
  // The s suffix matters here: a plain "\0" would become an empty std::string, which a Step takes
  // to mean that nothing may come, and the case would demand silence instead of one NUL byte.
  cases.push_back({"OtherNul", other, {{'?', "\0"s}, {'M', "\0"s}}});
  cases.push_back({"Silent", WithMode(Mode::kSilent), {{'?', ""}, {'M', ""}}});
  // No delay is set here, so the test body has to work with the one EffectiveDelay gives for this
  // mode.
  cases.push_back({"DelayDefault", WithMode(Mode::kDelay), {{'?', "#"}, {'M', "#"}}});
  Options delayed = WithMode(Mode::kAnswer);
  delayed.delay = 120ms;
  cases.push_back({"AnswerDelayed", delayed, {{'?', "#"}}});
  delayed.mode = Mode::kAnswerM;
  cases.push_back({"AnswerMDelayed", delayed, {{'?', ""}, {'M', "#"}}});
  Options more = WithMode(Mode::kMore);
  cases.push_back({"MoreDefault", more, {{'?', "#ABC"}, {'M', "#ABC"}}});
  // Line ends and a flow control byte, which terminal processing could change or swallow. The
  // answer is '#' followed by these five bytes, so the next step reads six.
  more.more_bytes = "\r\nOK\x13";
  cases.push_back({"MoreRawBytes", more, {{'?', "#\r\nOK\x13"}}});
  more.delay = 100ms;
  cases.push_back({"MoreDelayed", more, {{'M', "#\r\nOK\x13"}}});
  Options vanish_late = WithMode(Mode::kVanish);
  // Two probes stay below the fifth, so both are answered and the device is still running when the
  // test body checks Finished.
  vanish_late.vanish_after = 5;
  cases.push_back({"VanishAnswersBeforeItsProbe", vanish_late, {{'?', "#"}, {'M', "#"}}});
  return cases;
}

// Names the case, not its bytes, in test output.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SimulatedDeviceMode : public testing::TestWithParam<ModeCase> {};

// The steps of a case share one device and one opening of the port, so a late or surplus byte from
// one step would be taken for the answer to the next. That is why each step ends with a quiet read
// before the next probe goes out.
TEST_P(SimulatedDeviceMode, AnswersEachProbeAsItsModeSays) {
  const ModeCase& c = GetParam();
  SimulatedDevice device(c.options);
  auto port = OpenPort(device.PortPath());
  const auto delay = corvane_sim::EffectiveDelay(c.options);
  for (const Step& step : c.steps) {
    // The cast to int makes the stream print a number instead of a character: '?' shows as 0x3f.
    SCOPED_TRACE(testing::Message() << "sent 0x" << std::hex << int(step.sent));
    // Must be read before the write. If it were read afterwards, a test thread held up in between
    // could measure less than the delay and fail a correct device.
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteByte(port.Get(), step.sent));
    if (step.expected.empty()) {
      // The watch lasts past the moment a delayed answer would fall due. In AnswerMDelayed, the
      // '?' is watched for 120 + 150 = 270 ms, so a wrong answer would be seen and not merely
      // outrun.
      EXPECT_EQ(ReadAllFor(port.Get(), delay + kQuiet), "");
      continue;
    }
    EXPECT_EQ(ReadBytes(port.Get(), step.expected.size(), delay + kAnswerWait), step.expected);
    // Never before its delay: the device heard the probe after we sent it.
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, delay);
    EXPECT_EQ(ReadAllFor(port.Get(), kQuiet), "") << "more than one answer";
  }
  // None of the cases reaches an ending condition, so a device that has finished here gave up by
  // itself.
  EXPECT_FALSE(device.Finished());
}

// The lambda puts the case name in place of an index, giving names such as
// Modes/SimulatedDeviceMode.AnswersEachProbeAsItsModeSays/OtherNul, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Modes, SimulatedDeviceMode, testing::ValuesIn(ModeCases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(SimulatedDevice, PortIsRawBeforeAnyoneConfiguresIt) {
  SimulatedDevice device(WithMode(Mode::kMore));
  // Opened with a bare open, not the helper, so that the settings read next are the ones the
  // device left. O_NOCTTY keeps the port from becoming the controlling terminal of the test
  // process.
  corvane::UniqueFd port(::open(device.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_TRUE(static_cast<bool>(port));
  termios settings{};
  ASSERT_EQ(::tcgetattr(port.Get(), &settings), 0);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_iflag & (ICRNL | IXON), 0u);
  // A canonical port would hold the answer back until a newline.
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  EXPECT_EQ(ReadBytes(port.Get(), 4, kAnswerWait), "#ABC");
}

// Probes are counted from one, so a vanish_after of 0 names no probe, and a negative delay names
// no moment. Both must be refused by the constructor, before there is a device to use.
TEST(SimulatedDevice, RefusesOptionsItCannotHonour) {
  Options vanish = WithMode(Mode::kVanish);
  vanish.vanish_after = 0;
  EXPECT_THROW(SimulatedDevice{vanish}, std::invalid_argument);
  Options negative = WithMode(Mode::kAnswer);
  negative.delay = -1ms;
  EXPECT_THROW(SimulatedDevice{negative}, std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// The log and the record of received bytes.

TEST(SimulatedDeviceLog, HasOneTimedLinePerByteReceivedAndSent) {
  TempDir dir;
  Options options = WithMode(Mode::kAnswer);
  options.log_file = dir.path() / "device.log";
  // This and the reading after the inner block enclose the device's whole life, so every time in
  // the log must lie between the two.
  const auto before = std::chrono::steady_clock::now();
  {
    // The device lives in an inner block so that it has stopped and written its last line before
    // the log is read.
    SimulatedDevice device(options);
    auto port = OpenPort(device.PortPath());
    // Each answer is read before the next probe is sent. That fixes the log order as rx, tx, rx,
    // tx; with both probes sent at once, two rx lines could come first.
    for (const char probe : {'?', 'M'}) {
      ASSERT_TRUE(WriteByte(port.Get(), probe));
      ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
    }
    ASSERT_TRUE(WriteByte(port.Get(), 'z'));
    // 'z' draws no answer to wait for, so the test waits for the record itself. Otherwise the
    // device could be destroyed before it had read the byte.
    ASSERT_TRUE(device.WaitForReceived(3, kAnswerWait));

    const auto received = device.Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].value, '?');
    EXPECT_EQ(received[1].value, 'M');
    EXPECT_EQ(received[2].value, 'z');
    EXPECT_LE(received[0].when, received[1].when);
    EXPECT_LE(received[1].when, received[2].when);
    EXPECT_EQ(device.ProbesAnswered(), 2u);
  }
  const auto after = std::chrono::steady_clock::now();

  std::ifstream in(options.log_file);
  // The groups are seconds, six digits of microseconds, direction and the byte in lower-case hex.
  const std::regex byte_line(R"((\d+)\.(\d{6}) (rx|tx) 0x([0-9a-f]{2}))");
  std::vector<std::string> bytes;
  std::chrono::microseconds previous{0};
  std::string line;
  std::vector<std::string> other_lines;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, byte_line)) {
      other_lines.push_back(line);
      continue;
    }
    // Whole seconds and the fraction are joined into microseconds: "12.000345" gives 12 * 1000000
    // + 345 = 12000345. The fraction has a fixed six digits, so its leading zeros need no scaling.
    const std::chrono::microseconds when{std::stoll(m[1]) * 1'000'000 + std::stoll(m[2])};
    EXPECT_GE(when, previous) << line;
    // The monotonic clock the tests read too.
    EXPECT_GE(when, std::chrono::floor<std::chrono::microseconds>(before.time_since_epoch()));
    // The bounds are rounded outward because the log holds whole microseconds while the clock may
    // be finer. With before at 5.7 us, a line cut to 5 us is still in range, since floor takes the
    // bound down to 5.
    EXPECT_LE(when, std::chrono::ceil<std::chrono::microseconds>(after.time_since_epoch()));
    previous = when;
    bytes.push_back(m[3].str() + " " + m[4].str());
  }
  // In ASCII: '?' answered by '#', 'M' answered by '#', then 'z' with no tx line after it.
  EXPECT_EQ(bytes, (std::vector<std::string>{"rx 3f", "tx 23", "rx 4d", "tx 23", "rx 7a"}));
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(other_lines.empty());
  EXPECT_NE(other_lines.back().find(" end stopped"), std::string::npos) << other_lines.back();
}

// ---------------------------------------------------------------------------------------------
// Publishing the port as DIR/comN.

class SimulatedDeviceLink : public testing::Test {
 protected:
  // Builds options only; the link comes into being when a device is constructed from them.
  Options Published(unsigned port) {
    Options options = WithMode(Mode::kAnswer);
    options.link_dir = dir_.path();
    options.port = port;
    return options;
  }
  std::filesystem::path LinkFor(unsigned port) const {
    return dir_.path() / ("com" + std::to_string(port));
  }
  // googletest makes a new fixture object for each test, so tests may use the same port numbers
  // without meeting each other's links. Devices are locals of the test body and are gone before
  // this directory is.
  TempDir dir_;
};

TEST_F(SimulatedDeviceLink, PointsToThePortWhileTheDeviceLives) {
  {
    SimulatedDevice device(Published(3));
    EXPECT_EQ(device.LinkPath(), LinkFor(3));
    EXPECT_EQ(device.PublishedPath(), LinkFor(3));
    // is_symlink looks at the entry itself. It is fatal because read_symlink throws when the entry
    // is not a link.
    ASSERT_TRUE(std::filesystem::is_symlink(LinkFor(3)));
    EXPECT_EQ(std::filesystem::read_symlink(LinkFor(3)), device.PortPath());
    auto port = OpenPort(LinkFor(3));
    ASSERT_TRUE(WriteByte(port.Get(), '?'));
    EXPECT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  }
  // symlink_status does not follow the link. A plain exists(path) would also be false for a link
  // left dangling once the pty is gone, and would hide the very leftover this line looks for.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkFor(3))));
}

TEST_F(SimulatedDeviceLink, TwoDevicesPublishTwoPorts) {
  SimulatedDevice first(Published(1));
  SimulatedDevice second(Published(12));
  EXPECT_NE(first.PortPath(), second.PortPath());
  EXPECT_EQ(std::filesystem::read_symlink(LinkFor(1)), first.PortPath());
  EXPECT_EQ(std::filesystem::read_symlink(LinkFor(12)), second.PortPath());
}

// Covers two kinds of taken name: a regular file, and a link whose target exists. A link whose
// target is gone is treated differently, as the next test shows.
TEST_F(SimulatedDeviceLink, RefusesANameThatIsTaken) {
  { std::ofstream(LinkFor(4)) << "someone's file"; }
  std::filesystem::create_symlink("/dev/null", LinkFor(5));
  for (const unsigned port : {4u, 5u}) {
    // Caught by hand because the message is checked too: it must name the path that is taken. An
    // exception of another type would leave the loop and fail the test.
    try {
      SimulatedDevice device(Published(port));
      ADD_FAILURE() << "com" << port << " was taken over";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), LinkFor(port).string() + ": already exists");
    }
  }
  // A refusal must also leave things as they were, so the file's text and the other link's target
  // are read back.
  std::ifstream in(LinkFor(4));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "someone's file");
  EXPECT_EQ(std::filesystem::read_symlink(LinkFor(5)), "/dev/null");
}

TEST_F(SimulatedDeviceLink, ReplacesALinkLeftByAKilledDevice) {
  // The target does not exist, which is the state a device leaves when it dies without cleaning
  // up: its pty goes, the link stays. This is what sets com2 apart from com5 above, whose target
  // is there.
  std::filesystem::create_symlink("/dev/pts/nonexistent-pty", LinkFor(2));
  SimulatedDevice device(Published(2));
  EXPECT_EQ(std::filesystem::read_symlink(LinkFor(2)), device.PortPath());
}

TEST_F(SimulatedDeviceLink, LeavesALinkThatNoLongerNamesItsPort) {
  {
    SimulatedDevice device(Published(6));
    // The entry is swapped while the device lives. Clean-up that went by name alone would delete
    // the new link when the block ends.
    std::filesystem::remove(LinkFor(6));
    std::filesystem::create_symlink("/dev/null", LinkFor(6));
  }
  EXPECT_EQ(std::filesystem::read_symlink(LinkFor(6)), "/dev/null");
}

TEST_F(SimulatedDeviceLink, UnwritableLogFailsConstructionWithoutLeavingTheLink) {
  Options options = Published(8);
  // The parent directory does not exist, so the log cannot be created. When a constructor throws,
  // the object's own destructor does not run, so a link made earlier has to be undone some other
  // way.
  options.log_file = dir_.path() / "missing" / "device.log";
  EXPECT_THROW(SimulatedDevice{options}, std::system_error);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkFor(8))));
}

TEST_F(SimulatedDeviceLink, MissingDirectoryFailsConstruction) {
  Options options = Published(1);
  options.link_dir = dir_.path() / "missing";
  EXPECT_THROW(SimulatedDevice{options}, std::system_error);
}

TEST(SimulatedDevice, WithoutADirectoryPublishesThePortPath) {
  SimulatedDevice device(WithMode(Mode::kAnswer));
  EXPECT_TRUE(device.LinkPath().empty());
  EXPECT_EQ(device.PublishedPath(), device.PortPath());
  struct stat st {};
  ASSERT_EQ(::stat(device.PortPath().c_str(), &st), 0);
  // With no link, the published path must be the terminal device itself.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---------------------------------------------------------------------------------------------
// An attached line: the device plays on a line somebody else made, as on the host end of an
// emulator's UART (a socket) or the far end of a null-modem cable (a serial device).

// The listening end of a Unix socket, as an emulator offers a UART's host end.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. The zeroed struct and the one byte held back from the length
    // supply it.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    // The checks stop at the first failure, so errno belongs to the call that failed. fd_ is
    // already constructed by then, so its destructor still runs when the exception leaves.
    if (!fd_ ||
        ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.Get(), 1) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen on " + path.string());
    }
  }
  // Blocks until a client connects. The caller owns the connection returned, which is separate
  // from the listening socket.
  UniqueFd Accept() const { return UniqueFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
};

TEST(SimulatedDeviceAttached, AnswersOnASocketAndEndsWhenItCloses) {
  TempDir dir;
  const ListeningSocket listening(dir.path() / "uart.sock");
  Options options = WithMode(Mode::kAnswer);
  options.attach = dir.path() / "uart.sock";
  // Connecting to a stream socket completes once the connection is queued in the backlog, so the
  // device can be built before Accept is called, on the same thread.
  SimulatedDevice device(options);
  EXPECT_EQ(device.PublishedPath(), options.attach);
  UniqueFd line = listening.Accept();
  ASSERT_TRUE(static_cast<bool>(line));
  ASSERT_TRUE(WriteByte(line.Get(), '?'));
  EXPECT_EQ(ReadBytes(line.Get(), 1, kAnswerWait), "#");
  ASSERT_TRUE(WriteByte(line.Get(), 'M'));
  EXPECT_EQ(ReadBytes(line.Get(), 1, kAnswerWait), "#");
  line.Reset();  // the emulator went away
  ASSERT_TRUE(device.WaitFor(kAnswerWait));
  // Losing an attached line counts as an ordinary stop; kVanished is kept for the device's own
  // disappearance.
  EXPECT_EQ(device.Reason(), EndReason::kStopped);
}

TEST(SimulatedDeviceAttached, AnswersOnAnExistingTerminal) {
  // The test's pty stands for a serial line: the device attaches to its port side, the test
  // plays the detector on the master.
  corvane_test::Pty master;
  // In this mode '?' and 'M' together earn a single '#'. If the terminal echoed, the first byte
  // read on the master would be the '?' instead.
  Options options = WithMode(Mode::kAnswerM);
  options.attach = master.portPath();
  SimulatedDevice device(options);
  EXPECT_EQ(device.PortPath(), options.attach);
  ASSERT_TRUE(WriteByte(master.master(), '?'));
  ASSERT_TRUE(WriteByte(master.master(), 'M'));
  // Raw mode on the attached terminal: no echo of the probes, the answer unchanged.
  EXPECT_EQ(ReadBytes(master.master(), 1, kAnswerWait), "#");
  EXPECT_EQ(ReadAllFor(master.master(), kQuiet), "");
  EXPECT_TRUE(device.WaitForReceived(2, kAnswerWait));
  // Its end of the line is taken, as a detector's port would be.
  EXPECT_THROW(sim_test::OpenPort(options.attach, /*exclusive=*/true), std::system_error);
}

TEST(SimulatedDeviceAttached, RefusesALineThatIsNotThereOrALink) {
  TempDir dir;
  Options missing = WithMode(Mode::kAnswer);
  missing.attach = dir.path() / "nothing";
  EXPECT_THROW(SimulatedDevice{missing}, std::system_error);
  Options published = WithMode(Mode::kAnswer);
  // The path exists, so it is the pairing of attach with link_dir that is refused, and with a
  // different exception type from the missing line above.
  published.attach = "/dev/null";
  published.link_dir = dir.path();
  EXPECT_THROW(SimulatedDevice{published}, std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// The detector's pattern: open, probe, close, again and again, with idle time between.

TEST(SimulatedDeviceReopen, AnswersEveryOpeningAndDoesNotSpinWhileThePortIsClosed) {
  SimulatedDevice device(WithMode(Mode::kAnswer));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Exclusive as the detector's backend takes it: the device holds no opening of its own.
    auto port = OpenPort(device.PortPath(), /*exclusive=*/true);
    ASSERT_TRUE(WriteByte(port.Get(), round % 2 == 0 ? '?' : 'M'));
    ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
    sim_test::ClosePort(port);
  }
  // Having read the last '#' does not prove that the device has counted it yet, so the count is
  // waited for before it is compared.
  EXPECT_TRUE(device.WaitForAnswered(20, kAnswerWait));
  EXPECT_EQ(device.ProbesAnswered(), 20u);

  // The port is closed now: a master without a port opener polls as hung up, all the time.
  const auto wakeups = device.Wakeups();
  const auto cpu = device.ThreadCpuTime();
  std::this_thread::sleep_for(1s);
  // Both figures are differences over the one second of sleep, so the twenty rounds before do not
  // count. A loop woken by the standing hang-up would pass 2 wakeups at once, and 50 ms allows a
  // twentieth of the second in CPU time.
  EXPECT_LE(device.Wakeups() - wakeups, 2u);
  EXPECT_LT(device.ThreadCpuTime() - cpu, 50ms);

  // Idling must not cost the device its hearing: an opening after the quiet second is still
  // noticed and answered.
  auto port = OpenPort(device.PortPath(), /*exclusive=*/true);
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  EXPECT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
}

TEST(SimulatedDeviceReopen, AnswerDueAfterThePortClosedIsNotLeftForTheNextOpener) {
  Options options = WithMode(Mode::kDelay);
  options.delay = 150ms;
  SimulatedDevice device(options);
  {
    auto port = OpenPort(device.PortPath());
    ASSERT_TRUE(WriteByte(port.Get(), '?'));
    // Without this wait the port could close before the device had read the probe, and there would
    // be no pending answer to test.
    ASSERT_TRUE(device.WaitForReceived(1, kAnswerWait));
  }
  // The sleep is 150 + 200 = 350 ms from the closing, well past the 150 ms at which the answer
  // falls due with nobody there.
  std::this_thread::sleep_for(options.delay.value() + 200ms);  // let the answer fall due
  auto port = OpenPort(device.PortPath());
  EXPECT_EQ(ReadAllFor(port.Get(), kQuiet), "");
  // An answer that was dropped does not count as a probe answered.
  EXPECT_EQ(device.ProbesAnswered(), 0u);
  // The device goes on answering the new opener.
  ASSERT_TRUE(WriteByte(port.Get(), 'M'));
  EXPECT_EQ(ReadBytes(port.Get(), 1, options.delay.value() + kAnswerWait), "#");
}

// ---------------------------------------------------------------------------------------------
// Ending: vanishing, count, stop.

class SimulatedDeviceVanish : public testing::TestWithParam<unsigned> {};

TEST_P(SimulatedDeviceVanish, HangsUpThePortAndRemovesItsLinkOnTheGivenProbe) {
  TempDir dir;
  Options options = WithMode(Mode::kVanish);
  options.vanish_after = GetParam();
  options.link_dir = dir.path();
  options.port = 7;
  SimulatedDevice device(options);
  const auto port_path = device.PortPath();
  auto port = OpenPort(device.LinkPath());
  // With vanish_after at 3, probes 1 and 2 are answered here and the 'M' below is the third. With
  // 1 the loop does not run and the 'M' is the first, so either probe byte can trigger the
  // vanishing.
  for (unsigned probe = 1; probe < options.vanish_after; ++probe) {
    ASSERT_TRUE(WriteByte(port.Get(), '?'));
    ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  }
  ASSERT_TRUE(WriteByte(port.Get(), 'M'));

  const short revents = sim_test::WaitForHangup(port.Get(), kAnswerWait);
  EXPECT_NE(revents & POLLHUP, 0);
  char byte = 0;
  // No byte: end of file once the hang-up is complete, EIO while the kernel is still at it.
  const ssize_t got = ::read(port.Get(), &byte, 1);
  EXPECT_TRUE(got == 0 || (got == -1 && errno == EIO)) << "the vanishing probe was answered";
  // The test still holds its descriptor, but the terminal behind it is gone, so writing fails with
  // EIO.
  EXPECT_EQ(::write(port.Get(), "?", 1), -1);
  EXPECT_EQ(errno, EIO);

  ASSERT_TRUE(device.WaitFor(kAnswerWait));
  EXPECT_EQ(device.Reason(), EndReason::kVanished);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(device.LinkPath())));
  // The pty's own node must go as well, even while the test keeps its end open.
  EXPECT_FALSE(std::filesystem::exists(port_path));
}

INSTANTIATE_TEST_SUITE_P(AfterProbe, SimulatedDeviceVanish, testing::Values(1u, 3u));

TEST(SimulatedDeviceCount, EndsWhenThePortClosesAfterTheLastAnswer) {
  Options options = WithMode(Mode::kAnswer);
  options.count = 2;
  SimulatedDevice device(options);
  auto port = OpenPort(device.PortPath());
  for (const char probe : {'?', 'M'}) {
    ASSERT_TRUE(WriteByte(port.Get(), probe));
    ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  }
  // A third probe, one beyond the count. It must stay unanswered while the device is still there,
  // and it does not raise ProbesAnswered above 2.
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  EXPECT_EQ(ReadAllFor(port.Get(), kQuiet), "") << "answered beyond its count";
  EXPECT_FALSE(device.Finished()) << "its last answer could have been lost with the master";
  // Closing the port is what lets the device finish here; the next test covers a port that stays
  // open.
  port.Reset();
  ASSERT_TRUE(device.WaitFor(kAnswerWait));
  EXPECT_EQ(device.Reason(), EndReason::kCountReached);
  EXPECT_EQ(device.ProbesAnswered(), 2u);
}

TEST(SimulatedDeviceCount, EndsAfterLingeringWhenThePortStaysOpen) {
  Options options = WithMode(Mode::kAnswer);
  options.count = 1;
  SimulatedDevice device(options);
  auto port = OpenPort(device.PortPath());
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  // The port is left open on purpose, so the device has to end by itself once kLinger has passed;
  // 2 s are allowed on top for a slow machine.
  ASSERT_TRUE(device.WaitFor(corvane_sim::kLinger + 2s));
  EXPECT_EQ(device.Reason(), EndReason::kCountReached);
  EXPECT_NE(sim_test::WaitForHangup(port.Get(), kAnswerWait) & POLLHUP, 0);
}

TEST(SimulatedDeviceStop, DestructionDoesNotWaitForAPendingAnswer) {
  Options options = WithMode(Mode::kAnswer);
  // Far longer than the 2 s allowed below, so a destructor that waited for the answer would
  // clearly fail.
  options.delay = 30s;
  // Held by pointer so that the test chooses the moment of destruction and can time it while the
  // port stays open.
  auto device = std::make_unique<SimulatedDevice>(options);
  auto port = OpenPort(device->PortPath());
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  // The probe must have arrived, or destruction would be timed with no answer pending.
  ASSERT_TRUE(device->WaitForReceived(1, kAnswerWait));
  const auto start = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(sim_test::WaitForHangup(port.Get(), kAnswerWait) & POLLHUP, 0);
}

TEST(SimulatedDeviceStop, RequestStopEndsTheThreadButKeepsTheRecord) {
  SimulatedDevice device(WithMode(Mode::kAnswer));
  auto port = OpenPort(device.PortPath());
  ASSERT_TRUE(WriteByte(port.Get(), '?'));
  ASSERT_EQ(ReadBytes(port.Get(), 1, kAnswerWait), "#");
  device.RequestStop();
  // RequestStop is only a request; the reason and the record are read once the device has reported
  // its end.
  ASSERT_TRUE(device.WaitFor(kAnswerWait));
  EXPECT_EQ(device.Reason(), EndReason::kStopped);
  EXPECT_EQ(device.Received().size(), 1u);
  EXPECT_NE(sim_test::WaitForHangup(port.Get(), kAnswerWait) & POLLHUP, 0);
  // Read after the thread has ended, so the CPU time must outlive the thread it was measured on.
  EXPECT_GT(device.ThreadCpuTime().count(), 0);
}

}  // namespace

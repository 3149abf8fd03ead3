// corvane-detect on real USB serial adapters, as a user runs it: no COMM_PORT_DIR, the system's
// own port order (ttyUSB, then ttyACM, then the real ttyS), adapters plugged in and pulled out
// while it runs. Skips outside the guest (see usb_guest.h).
#include "usb_guest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace usb_test;

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only inside the QEMU guest of scripts/qemu/test-usb.sh";
    ASSERT_TRUE(::unsetenv("COMM_PORT_DIR") == 0);
  }
  static std::vector<std::string> Detect(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{Env("CORVANE_DETECT", "corvane-detect")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  // One run to its end; a run still going after limit is killed and fails its test.
  struct Run {
    int status;
    std::string output;
    double seconds;
  };
  static Run DetectOnce(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit = 60s) {
    Process run(Detect(arguments));
    const int status = run.Finish(limit);
    return {status, run.Output(), run.Seconds()};
  }
};

// How often text occurs in output.
std::size_t Count(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
    ++count;
  return count;
}

std::string Attempt(const std::string& port, const std::string& path, const std::string& outcome) {
  return "{\"port\": \"" + port + "\", \"path\": \"" + path + "\", \"outcome\": \"" + outcome +
         "\"";
}

TEST_F(UsbTest, FindsTheDeviceThroughEitherDriver) {
  {
    const Adapter adapter("ftdi-answer");
    ASSERT_EQ(adapter.Port(), "/dev/ttyUSB0");
    const Run run = DetectOnce({"--verbose"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "COM1: found\nFound Corvane at COM1.\n");
  }
  const Gadget gadget(Gadget::Player::Corvane);
  ASSERT_TRUE(gadget.Loaded());
  const Run run = DetectOnce({"--verbose"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "COM1: found\nFound Corvane at COM1.\n");
}

TEST_F(UsbTest, ListsAllThreeKindsInTheirOrderAndTellsTheUsbDevicesApart) {
  const Adapter adapter("ftdi-answer");
  const Gadget gadget(Gadget::Player::None);
  ASSERT_TRUE(adapter.Port() && gadget.Loaded());
  // Where each is plugged, as the kernel names the USB device: xHCI's port, dummy_hcd's.
  const std::string adapterAt = UsbLocation("ttyUSB0", 2);
  const std::string gadgetAt = UsbLocation("ttyACM0", 1);
  ASSERT_FALSE(adapterAt.empty() || gadgetAt.empty());
  const Run list = DetectOnce({"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.output,
            "COM1   /dev/ttyUSB0  [USB VID:PID=0403:6001 SER=ftdi-answer LOCATION=" + adapterAt +
                ", \"QEMU USB SERIAL\" by \"QEMU\"]\n"
                "COM2   /dev/ttyACM0  [USB VID:PID=0525:a4a7 SER=gadget-7 LOCATION=" +
                gadgetAt +
                ", \"Gadget\" by \"Corvane\"]\n"
                "COM3   /dev/ttyS0  [the system console, never probed]\n"
                "COM4   /dev/ttyS1\n");
  const Run json = DetectOnce({"--list", "--json"});
  EXPECT_NE(json.output.find("\"name\": \"COM1\", \"path\": \"/dev/ttyUSB0\", \"device\": null, "
                             "\"aliases\": [], \"description\": null, \"usb\": {\"vid\": "
                             "\"0403\", \"pid\": \"6001\", \"serial\": \"ftdi-answer\", "
                             "\"manufacturer\": \"QEMU\", \"product\": \"QEMU USB SERIAL\", "
                             "\"location\": \"" +
                             adapterAt + "\"}"),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("\"name\": \"COM4\", \"path\": \"/dev/ttyS1\", \"device\": null, "
                             "\"aliases\": [], \"description\": null, \"usb\": null"),
            std::string::npos)
      << json.output;
}

// Two identical FTDI adapters (the same ids, product and maker) on the kernel's ftdi_sio, one
// with a Corvane, one silent: --list tells them apart by serial number and by socket, --usb
// chooses one by its serial number, and a path opens one directly.
TEST_F(UsbTest, TwoIdenticalAdaptersAreToldApartBySerialNumberAndSocket) {
  const Adapter answering("ftdi-answer");
  const Adapter silent("ftdi-silent");
  ASSERT_TRUE(answering.Port() && silent.Port());
  const std::string answeringTty = answering.Port()->substr(5);  // "ttyUSB0"
  const std::string silentTty = silent.Port()->substr(5);
  const std::string answeringAt = UsbLocation(answeringTty, 2);
  const std::string silentAt = UsbLocation(silentTty, 2);
  ASSERT_FALSE(answeringAt.empty() || silentAt.empty());
  EXPECT_NE(answeringAt, silentAt);

  const Run list = DetectOnce({"--list", "--usb", "0403:6001"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(Count(list.output, "\n"), 2u) << "only the two adapters:\n" << list.output;
  EXPECT_EQ(Count(list.output, "SER=ftdi-answer LOCATION=" + answeringAt + ","), 1u) << list.output;
  EXPECT_EQ(Count(list.output, "SER=ftdi-silent LOCATION=" + silentAt + ","), 1u) << list.output;

  const Run chosen = DetectOnce({"--usb", "0403:6001:ftdi-answer", "--path"});
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(chosen.output, *answering.Port() + "\n");
  // The silent one alone: its port is the one tried, and nothing else (not the UART).
  const std::string silentCom = silentTty == "ttyUSB0" ? "COM1" : "COM2";
  const Run other = DetectOnce({"--usb", "0403:6001:ftdi-silent", "--verbose"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.output, silentCom + ": opened, no answer to \"?\" or \"M\"\nFailed!\n");
  const Run none = DetectOnce({"--usb", "0403:6015", "--verbose"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output, "Failed!\n") << "no port of another device is tried";
  const Run byPath = DetectOnce({"--port", *answering.Port()});
  EXPECT_EQ(byPath.status, 0);
  EXPECT_EQ(byPath.output, "Found Corvane at " + *answering.Port() + ".\n");
}

// Three devices on two drivers, every port tried at once: each one named with its device, the
// silent UART among them tried too; the JSON document lists all three.
TEST_F(UsbTest, AllNamesThreeDevicesOnTwoDrivers) {
  const Adapter first("ftdi-answer");
  const Adapter second("ftdi-answer2");
  const Gadget gadget(Gadget::Player::Corvane);
  ASSERT_TRUE(first.Port() && second.Port() && gadget.Loaded());
  const Run all = DetectOnce({"--all", "--verbose"});
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_NE(all.output.find("COM4: busy: the system console, never probed\n"
                            "COM5: opened, no answer to \"?\" or \"M\"\n"),
            std::string::npos)
      << all.output;
  EXPECT_TRUE(all.output.ends_with(
      "Found Corvane at COM1 (/dev/ttyUSB0).\nFound Corvane at COM2 (/dev/ttyUSB1).\n"
      "Found Corvane at COM3 (/dev/ttyACM0).\n"))
      << all.output;
  // A loose bound: a hang, or attempts that wait for one another, would not stay under it.
  EXPECT_LT(all.seconds, 15);
  const Run json = DetectOnce({"--all", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.output.find("\"devices\": [{\"port\": \"COM1\", \"path\": \"/dev/ttyUSB0\"}, "
                             "{\"port\": \"COM2\", \"path\": \"/dev/ttyUSB1\"}, "
                             "{\"port\": \"COM3\", \"path\": \"/dev/ttyACM0\"}]"),
            std::string::npos)
      << json.output;
}

TEST_F(UsbTest, WaitFindsAnAdapterPluggedInWhileItWaits) {
  Process run(Detect({"--wait=60", "--verbose"}));
  // The first scan has tried the silent UART and every later name.
  ASSERT_TRUE(WaitUntil([&] { return run.Output().find("COM16: ") != std::string::npos; }, 30s))
      << run.Output();
  const Adapter adapter("ftdi-answer");
  EXPECT_EQ(run.Finish(30s), 0) << run.Output();
  EXPECT_NE(run.Output().find("COM1: found\nFound Corvane at COM1.\n"), std::string::npos)
      << run.Output();
}

TEST_F(UsbTest, AnAdapterPulledWhileThePortWaitsForItsAnswerHungUp) {
  const Adapter adapter("ftdi-hangup");
  ASSERT_TRUE(adapter.Port());
  const Run run = DetectOnce({"--verbose", "--port", "COM1"}, 30s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "COM1: opened, then the device hung up\nFailed!\n");
  EXPECT_LT(run.seconds, 10);
}

// A silent adapter on COM1 that is pulled out while it is tried, an answering CDC-ACM device on
// COM2, the console and a silent UART: COM2 still names the CDC-ACM device, and every report
// names the device that was opened.
TEST_F(UsbTest, APullDuringAScanMovesNoOtherPortsName) {
  const Gadget gadget(Gadget::Player::Corvane);
  ASSERT_TRUE(gadget.Loaded());
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> expected;  // in the output, in this order
  };
  const std::vector<Case> cases = {
      {{"--verbose"},
       {"COM1: opened, then the device hung up\nCOM2: found\nFound Corvane at COM2.\n"}},
      {{"--json"},
       {Attempt("COM1", "/dev/ttyUSB0", "hung_up"), Attempt("COM2", "/dev/ttyACM0", "found"),
        "\"found\": true,\n  \"port\": \"COM2\",\n"}},
      {{"--parallel", "--json"},
       {Attempt("COM1", "/dev/ttyUSB0", "hung_up"), Attempt("COM2", "/dev/ttyACM0", "found"),
        "\"found\": true,\n  \"port\": \"COM2\",\n"}},
  };
  for (const Case& c : cases) {
    const Adapter adapter("ftdi-hangup");
    ASSERT_EQ(adapter.Port(), "/dev/ttyUSB0");
    const Run run = DetectOnce(c.arguments, 60s);
    EXPECT_EQ(run.status, 0) << c.arguments.front() << "\n" << run.output;
    std::size_t at = 0;
    for (const std::string& text : c.expected) {
      at = run.output.find(text, at);
      EXPECT_NE(at, std::string::npos) << c.arguments.front() << ": no " << text << " in\n"
                                       << run.output;
      if (at == std::string::npos) break;
    }
  }
}

// A port without an answering device on each driver, the CDC-ACM device one that never reads
// what it is sent: cdc_acm keeps the probes queued, and its close would wait 30 s for them. Each
// attempt still takes its nominal time (1.1 s: two answer waits and the closing pause), the port
// opens again at once, and a whole scan with the console and the others after it is not held up.
TEST_F(UsbTest, APortWithoutAnAnsweringDeviceCostsItsNominalTimeOnEveryDriver) {
  enum class Kind { StuckGadget, SilentAdapter, SilentUart };
  struct Case {
    const char* name;
    Kind kind;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"cdc_acm, never reads", Kind::StuckGadget, "COM1", Gadget::kHostEnd},
      {"ftdi_sio, silent", Kind::SilentAdapter, "COM1", "/dev/ttyUSB0"},
      {"8250, silent", Kind::SilentUart, "COM2", "/dev/ttyS1"},
  };
  for (const Case& c : cases) {
    std::optional<Gadget> gadget;
    std::optional<Adapter> adapter;
    if (c.kind == Kind::StuckGadget) gadget.emplace(Gadget::Player::None);
    if (c.kind == Kind::SilentAdapter) adapter.emplace("ftdi-silent");
    for (int scan = 0; scan < 2; ++scan) {
      const Run run = DetectOnce({"--verbose", "--port", c.port}, 60s);
      EXPECT_EQ(run.output,
                std::string(c.port) + ": opened, no answer to \"?\" or \"M\"\nFailed!\n")
          << c.name;
      EXPECT_LT(run.seconds, 10) << c.name << ", scan " << scan;
    }
    const Run run = DetectOnce({"--json"}, 90s);
    EXPECT_NE(run.output.find(Attempt(c.port, c.path, "no_answer")), std::string::npos)
        << c.name << "\n"
        << run.output;
    EXPECT_LT(run.seconds, 20) << c.name << "\n" << run.output;
  }
}

// A reader that takes one line and goes (head -n 1), with the CDC-ACM device that never reads on
// COM1: the program is not killed by SIGPIPE, whose exit would leave cdc_acm's close to wait its
// 30 s for the probes; it ends with status 3, its ports closed in order, at once.
TEST_F(UsbTest, AClosedPipeEndsTheScanInOrderWithoutTheClosingWait) {
  const Gadget gadget(Gadget::Player::None);
  ASSERT_TRUE(gadget.Loaded());
  for (const char* mode : {"", " --parallel"}) {
    const std::string detect = Detect({})[0];
    Process run({"/bin/sh", "-c",
                 "{ '" + detect + "' --verbose" + mode +
                     " 2>/dev/null; echo \"status $?\" >&2; } | head -n 1"});
    const int status = run.Finish(90s);
    EXPECT_EQ(status, 0) << mode << "\n" << run.Output();
    EXPECT_NE(run.Output().find("status 3\n"), std::string::npos) << mode << "\n" << run.Output();
    EXPECT_LT(run.Seconds(), 10) << mode << "\n" << run.Output();
    // Nothing holds the port: it opens again.
    const Run again = DetectOnce({"--verbose", "--port", "COM1"}, 60s);
    EXPECT_EQ(again.output, "COM1: opened, no answer to \"?\" or \"M\"\nFailed!\n") << mode;
  }
}

// --wait with that stuck device on COM1: an answering adapter plugged in while COM1 is tried
// takes COM1, the stuck device moves to COM2. It is not opened again, and the adapter is found.
TEST_F(UsbTest, WaitDoesNotTryAMovedDeviceAgain) {
  const Gadget gadget(Gadget::Player::None);
  ASSERT_TRUE(gadget.Loaded());
  Process run(Detect({"--wait=60", "--json"}));
  ASSERT_TRUE(WaitUntil([&] { return run.Holds(Gadget::kHostEnd); }, 20s));
  const Adapter adapter("ftdi-answer");
  const int status = run.Finish(45s);
  const std::string& output = run.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(Count(output, "\"path\": \"/dev/ttyACM0\""), 1u) << output;
  EXPECT_NE(output.find("\"found\": true,\n  \"port\": \"COM1\",\n"), std::string::npos) << output;
  const std::size_t found = output.find("\"path\": \"/dev/ttyUSB0\", \"outcome\": \"found\"");
  ASSERT_NE(found, std::string::npos) << output;
  // The found device is the last one opened.
  EXPECT_EQ(Count(output.substr(found), "\"outcome\""), 1u) << output;
  EXPECT_LT(run.Seconds(), 20) << output;
}

// --wait trying new ports in order, the stuck device on COM1 before two adapters plugged in during
// the first scan: the first adapter (silent) is pulled when it is probed, while the second waits
// its turn as COM2. That name then leads to the stuck device, which is not opened again; the
// second adapter, now COM1, is tried and found.
TEST_F(UsbTest, WaitFollowsADeviceWhoseNameMovedBeforeItsTurn) {
  const Gadget gadget(Gadget::Player::None);
  ASSERT_TRUE(gadget.Loaded());
  Process run(Detect({"--wait=60", "--json"}));
  ASSERT_TRUE(WaitUntil([&] { return run.Holds(Gadget::kHostEnd); }, 20s));
  const Adapter pulled("ftdi-hangup");
  const Adapter answering("ftdi-answer");
  ASSERT_EQ(pulled.Port(), "/dev/ttyUSB0");
  ASSERT_EQ(answering.Port(), "/dev/ttyUSB1");
  const int status = run.Finish(45s);
  const std::string& output = run.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(Count(output, "\"path\": \"/dev/ttyACM0\""), 1u) << output;
  EXPECT_NE(output.find(Attempt("COM1", "/dev/ttyUSB0", "hung_up")), std::string::npos) << output;
  EXPECT_NE(output.find(Attempt("COM1", "/dev/ttyUSB1", "found")), std::string::npos) << output;
  EXPECT_NE(output.find("\"found\": true,\n  \"port\": \"COM1\",\n"), std::string::npos) << output;
}

}  // namespace

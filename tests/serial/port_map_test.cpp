// The port map: COM names, the port directory, and the system order on a fake /dev and /sys.
// No test here looks at the machine's own /dev.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pty_support.h"
#include "serial/ports.h"

namespace {

using serial::ComPortNumber;
using serial::ListPorts;
using serial::PortEntry;
using serial::PortMapSource;
using serial::ResolvePortName;
using serialtest::TempDir;

void Touch(const std::string& path, const std::string& content = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST(PosixPortMap, ComNamesAndTheirNumbers) {
  const std::pair<const char*, std::optional<unsigned>> names[] = {
      {"COM1", 1u},
      {"com1", 1u},
      {"CoM12", 12u},
      {"\\\\.\\COM12", 12u},
      {"\\\\.\\com3", 3u},
      {"COM256", 256u},
      {"COM0", std::nullopt},
      {"COM-1", std::nullopt},
      {"COM+1", std::nullopt},
      {"COM", std::nullopt},
      {"COM01", std::nullopt},
      {"COM1x", std::nullopt},
      {"COM 1", std::nullopt},
      {" COM1", std::nullopt},
      {"LPT1", std::nullopt},
      {"\\\\.\\", std::nullopt},
      {"\\\\?\\COM1", std::nullopt},
      {"\\\\.\\ttyS0", std::nullopt},
      {"COM999999999", 999999999u},  // nine digits, the most a COM number has
      {"COM1000000000", std::nullopt},
      {"COM4294967295", std::nullopt},  // ten digits, although it fits an unsigned
      {"COM99999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, number] : names) EXPECT_EQ(ComPortNumber(name), number) << name;
}

TEST(PosixPortMap, ThePortDirectoryAloneDecides) {
  TempDir devices;
  Touch(devices / "first");
  Touch(devices / "second");
  Touch(devices / "twelfth");
  TempDir map;
  const auto link = [&](const std::string& entry, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (map / entry).c_str()), 0) << entry;
  };
  link("com1", devices / "first");
  link("com2", devices / "second");
  link("com12", devices / "twelfth");
  link("com3", devices / "gone");   // its device vanished
  link("COM5", devices / "first");  // entries are lower case only
  link("com05", devices / "first");
  link("com0", devices / "first");
  link("comX", devices / "first");
  const PortMapSource source{map.path(), "/nonexistent-root"};

  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"COM1", map / "com1"},
      {"com2", map / "com2"},
      {"\\\\.\\COM12", map / "com12"},
      {"COM3", map / "com3"},  // the entry exists; opening it will say "not found"
      {"COM4", std::nullopt},
      {"COM5", std::nullopt},
      {"COM0", std::nullopt},
      {"ttyS0", std::nullopt},
      {"/dev/some/path", "/dev/some/path"},
      {"relative/path", "relative/path"},
  };
  for (const auto& [name, path] : names) EXPECT_EQ(ResolvePortName(name, source), path) << name;

  // Listed in number order (com12 after com2), without the entry whose device is gone.
  const std::vector<PortEntry> expected = {
      {"COM1", map / "com1"}, {"COM2", map / "com2"}, {"COM12", map / "com12"}};
  EXPECT_EQ(ListPorts(source), expected);
}

TEST(PosixPortMap, SystemOrderIsUsbThenAcmThenRealUarts) {
  TempDir root;
  for (const char* name :
       {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB", "ttyUSB01",
        "ttyAMA10", "ttyAMA0", "ttyACMx", "tty0", "ttyAMA"})
    Touch(root / ("dev/" + std::string(name)));
  Touch(root / "sys/class/tty/ttyS0/type", "4\n");
  Touch(root / "sys/class/tty/ttyS1/type", "0\n");  // a placeholder: no UART there
  Touch(root / "sys/class/tty/ttyS10/type", "4\n");
  // ttyS2 has no sysfs entry at all: not real either.
  const PortMapSource source{std::nullopt, root.path()};

  const std::vector<PortEntry> expected = {
      {"COM1", root / "dev/ttyUSB2"}, {"COM2", root / "dev/ttyUSB10"},
      {"COM3", root / "dev/ttyACM0"}, {"COM4", root / "dev/ttyS0"},
      {"COM5", root / "dev/ttyS10"},  {"COM6", root / "dev/ttyAMA0"},
      {"COM7", root / "dev/ttyAMA10"}};
  EXPECT_EQ(ListPorts(source), expected);
  EXPECT_EQ(ResolvePortName("COM3", source), root / "dev/ttyACM0");
  EXPECT_EQ(ResolvePortName("\\\\.\\com5", source), root / "dev/ttyS10");
  EXPECT_EQ(ResolvePortName("COM6", source), root / "dev/ttyAMA0");
  EXPECT_EQ(ResolvePortName("COM8", source), std::nullopt);
  EXPECT_EQ(ResolvePortName("COM0", source), std::nullopt);
}

// A Raspberry Pi, an i.MX or Tegra board, an Exar adapter, Bluetooth: each kind after today's
// ones in its fixed place, a node counting only where sysfs backs it with a device, and kinds no
// list names after all of them. A machine with only today's kinds keeps its numbers.
TEST(PosixPortMap, BoardKindsComeAfterTodaysInTheirFixedOrder) {
  TempDir root;
  // Backed: the device link sysfs gives a tty of a real device (here a folder it leads to).
  const auto backed = [&](const std::string& name, const char* type = nullptr) {
    Touch(root / ("dev/" + name));
    Touch(root / ("sys/devices/platform/" + name + "/uevent"));
    std::filesystem::create_directories(root / ("sys/class/tty/" + name));
    std::filesystem::create_directory_symlink(root / ("sys/devices/platform/" + name),
                                              root / ("sys/class/tty/" + name + "/device"));
    if (type != nullptr) Touch(root / ("sys/class/tty/" + name + "/type"), type);
  };
  for (const char* name : {"rfcomm0", "ttyTHS1", "ttyXRUSB0", "ttyO2", "ttySAC0", "ttymxc1",
                           "ttymxc0", "ttyZZ3", "ttyAB1"})
    backed(name);
  Touch(root / "dev/rfcomm1");  // a bound channel whose link is down: no device yet
  Touch(root / "dev/ttyGS0");   // the USB gadget's own end: a virtual tty, no device
  backed("ttyS0", "4\n");
  backed("ttymxc5", "0\n");      // a placeholder of its driver
  Touch(root / "dev/ttyTHS0");   // a node without a device: not a port
  Touch(root / "dev/ttyUSB0");   // today's kinds need no sysfs entry
  Touch(root / "dev/ttyNOPE0");  // no sysfs entry at all
  const PortMapSource source{std::nullopt, root.path()};

  std::vector<std::string> names;
  for (const PortEntry& entry : ListPorts(source))
    names.push_back(entry.name + " " +
                    std::filesystem::path(entry.path).lexically_relative(root.path()).string());
  const std::vector<std::string> expected = {
      "COM1 dev/ttyUSB0", "COM2 dev/ttyS0",    "COM3 dev/ttyXRUSB0", "COM4 dev/ttymxc0",
      "COM5 dev/ttymxc1", "COM6 dev/ttySAC0",  "COM7 dev/ttyO2",     "COM8 dev/ttyTHS1",
      "COM9 dev/rfcomm0", "COM10 dev/rfcomm1", "COM11 dev/ttyAB1",   "COM12 dev/ttyZZ3"};
  EXPECT_EQ(names, expected);
}

// A scan's reading of the system order: an adapter pulled and another plugged in meanwhile move
// no name until the reading ends; a reading made inside it holds the newer map in its place.
TEST(PosixPortMap, AReadingHoldsTheSystemOrderUntilItEnds) {
  TempDir root;
  Touch(root / "dev/ttyUSB0");
  Touch(root / "dev/ttyACM0");
  Touch(root / "dev/ttyS0");
  Touch(root / "sys/class/tty/ttyS0/type", "4\n");
  const corvane_test::ScopedEnv noPortDir("COMM_PORT_DIR", std::nullopt);
  serial::SetSystemRootForTests(root.path());
  const PortMapSource source = PortMapSource::FromEnvironment();
  const auto names = [&] {
    std::vector<std::optional<std::string>> paths;
    for (const char* name : {"COM1", "COM2", "COM3", "COM4"}) {
      paths.push_back(ResolvePortName(name));
      EXPECT_EQ(serial::PathToOpen(name, source), paths.back()) << name;
    }
    return paths;
  };
  const std::string usb0 = root / "dev/ttyUSB0";
  const std::string usb1 = root / "dev/ttyUSB1";
  const std::string acm0 = root / "dev/ttyACM0";
  const std::string s0 = root / "dev/ttyS0";
  using Paths = std::vector<std::optional<std::string>>;
  {
    const serial::PortMapReading scan;
    std::filesystem::remove(usb0);  // pulled: its name now leads to a device that is gone
    EXPECT_EQ(names(), (Paths{usb0, acm0, s0, std::nullopt}));
    Touch(usb1);  // plugged in: not a name of this scan
    {
      const serial::PortMapReading next;
      EXPECT_EQ(names(), (Paths{usb1, acm0, s0, std::nullopt}));
    }
    EXPECT_EQ(names(), (Paths{usb0, acm0, s0, std::nullopt}));
    EXPECT_EQ(ListPorts(source).size(), 3u);
  }
  std::filesystem::remove(usb1);
  EXPECT_EQ(names(), (Paths{acm0, s0, std::nullopt, std::nullopt}));
  serial::SetSystemRootForTests({});
}

// A port directory's names are the user's own: a reading holds none of them.
TEST(PosixPortMap, AReadingLeavesThePortDirectoryAlone) {
  serialtest::PortMap dir;
  const serial::PortMapReading scan;
  const std::string entry = dir.Link(4, "/dev/null");
  EXPECT_EQ(ResolvePortName("COM4"), entry);
  EXPECT_EQ(ListPorts(), (std::vector<PortEntry>{{"COM4", entry}}));
}

TEST(PosixPortMap, TheEnvironmentNamesThePortDirectory) {
  {
    serialtest::PortMap dir;
    EXPECT_EQ(PortMapSource::FromEnvironment().portDir, dir.path().string());
    const std::string entry = dir.Link(4, "/dev/null");
    EXPECT_EQ(ResolvePortName("COM4"), entry);
    EXPECT_EQ(ResolvePortName("COM1"), std::nullopt);
    EXPECT_EQ(ListPorts(), (std::vector<PortEntry>{{"COM4", entry}}));
  }
  const corvane_test::ScopedEnv empty("COMM_PORT_DIR", "");  // empty counts as not set
  EXPECT_FALSE(PortMapSource::FromEnvironment().portDir.has_value());
}

}  // namespace

// --- Terminals that are never a port ---------------------------------------------------------

namespace {

using serial::ReservedTerminal;
using serial::ReservedTerminalOf;

// A made-up system: proc/consoles, sysfs's console list and this process's stat line.
class ReservedTerminals : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& content) {
    Touch(root_ / relative, content);
  }
  ReservedTerminal Of(unsigned major, unsigned minor) const {
    return ReservedTerminalOf(makedev(major, minor), root_.path());
  }
  TempDir root_;
};

TEST_F(ReservedTerminals, TheConsolesTheKernelListsInProc) {
  Write("proc/consoles",
        "ttyS0                -W- (EC  p a)    4:64\n"
        "tty0                 -WU (E   p  )    4:3\n");
  EXPECT_EQ(Of(4, 64), ReservedTerminal::Console);
  EXPECT_EQ(Of(4, 3), ReservedTerminal::Console);
  EXPECT_EQ(Of(4, 65), ReservedTerminal::None);  // ttyS1: a port like any other
  EXPECT_EQ(Of(136, 3), ReservedTerminal::None);
  EXPECT_EQ(Of(5, 1), ReservedTerminal::Console);  // /dev/console, always
}

TEST_F(ReservedTerminals, TheConsolesSysfsNamesWithTty0AsTheTerminalInFront) {
  Write("sys/class/tty/console/active", "tty0 ttyS1\n");
  Write("sys/class/tty/tty0/active", "tty2\n");
  Write("sys/class/tty/tty2/dev", "4:2\n");
  Write("sys/class/tty/ttyS1/dev", "4:65\n");
  EXPECT_EQ(Of(4, 65), ReservedTerminal::Console);
  EXPECT_EQ(Of(4, 2), ReservedTerminal::Console);
  EXPECT_EQ(Of(4, 0), ReservedTerminal::Console);  // /dev/tty0 itself
  EXPECT_EQ(Of(4, 1), ReservedTerminal::None);     // a virtual terminal in the back
  EXPECT_EQ(Of(4, 64), ReservedTerminal::None);
}

TEST_F(ReservedTerminals, TheControllingTerminalOfThisProcess) {
  // tty_nr 34819 is 136:3, /dev/pts/3; the command name may hold blanks and parentheses.
  Write("proc/self/stat", "4242 (a (b) c) S 1 4242 4242 34819 4242 4194304 0 0\n");
  EXPECT_EQ(Of(136, 3), ReservedTerminal::ControllingTerminal);
  EXPECT_EQ(Of(5, 0), ReservedTerminal::ControllingTerminal);  // /dev/tty
  EXPECT_EQ(Of(136, 4), ReservedTerminal::None);
  // Without a controlling terminal /dev/tty opens nothing: it is left to fail as it does.
  Write("proc/self/stat", "4242 (detached) S 1 4242 4242 0 -1 4194304 0 0\n");
  EXPECT_EQ(Of(136, 3), ReservedTerminal::None);
  EXPECT_EQ(Of(5, 0), ReservedTerminal::None);
}

TEST_F(ReservedTerminals, APseudoTerminalIsNoConsoleWhateverIsListed) {
  Write("proc/consoles", "pts3  -W- (EC  p a)    136:3\n");
  EXPECT_EQ(Of(136, 3), ReservedTerminal::None);
}

TEST_F(ReservedTerminals, NothingReadableReservesNothingButTheConsoleDevice) {
  Write("proc/consoles", "garbage\n\n4:64x\n");
  Write("sys/class/tty/console/active", "../../etc\n");
  EXPECT_EQ(Of(4, 64), ReservedTerminal::None);
  EXPECT_EQ(Of(5, 1), ReservedTerminal::Console);
}

TEST(PosixPortMap, OnlyPtmxAndTheOldMastersMakeANewTerminal) {
  EXPECT_TRUE(serial::MakesANewTerminal(makedev(5, 2)));     // /dev/ptmx, /dev/pts/ptmx
  EXPECT_TRUE(serial::MakesANewTerminal(makedev(2, 0)));     // /dev/ptyp0
  EXPECT_FALSE(serial::MakesANewTerminal(makedev(136, 0)));  // /dev/pts/0, a slave
  EXPECT_FALSE(serial::MakesANewTerminal(makedev(4, 64)));
  EXPECT_FALSE(serial::MakesANewTerminal(makedev(5, 0)));
}

}  // namespace

// corvane-detect's words for its ports: the lines --verbose prints for failures the simulated
// devices cannot produce, and the list of ports with their stable names, on a made-up system
// tree (never the machine's own /dev).
#include "port_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using port_report::ListedPort;

TEST(DescribeAttempt, OtherFailuresShowTheComponentsText) {
  struct Case {
    PortAttempt attempt;
    std::string line;
  };
  const Case cases[] = {
      {{"COM8", PortOutcome::Failed, 31, "COM8:Error initializing Read/Write Buffers (Error: 31) ",
        0, ""},
       "COM8: could not be used: Error initializing Read/Write Buffers (Error: 31)"},
      {{"COM8", PortOutcome::Failed, 0, "Range check error", 0, ""},
       "COM8: could not be used: Range check error"},
      {{"COM8", PortOutcome::Failed, 0, "", 0, ""}, "COM8: could not be used"},
      {{"COM9", PortOutcome::OtherAnswer, 0, "", 0xff, ""}, "COM9: answered 0xff instead of \"#\""},
      {{"COM9", PortOutcome::OtherAnswer, 0, "", 0x00, ""}, "COM9: answered 0x00 instead of \"#\""},
  };
  for (const Case& c : cases) EXPECT_EQ(port_report::DescribeAttempt(c.attempt), c.line);
}

TEST(FormatListedPort, AUsbDeviceIsNamedAsPortListingsNameIt) {
  struct Case {
    serial::UsbDevice usb;
    std::string line;
  };
  const Case cases[] = {
      {{"0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "1-1.2"},
       "COM1   /dev/ttyUSB0  [USB VID:PID=0403:6001 SER=A50285BI LOCATION=1-1.2, \"FT232R USB "
       "UART\" by \"FTDI\"]"},
      {{"2341", "0043", "", "", "", ""}, "COM1   /dev/ttyUSB0  [USB VID:PID=2341:0043]"},
      {{"2341", "0043", "7", "Arduino", "", ""},
       "COM1   /dev/ttyUSB0  [USB VID:PID=2341:0043 SER=7, by \"Arduino\"]"},
      {{"2341", "0043", "", "", "Uno", "3-2"},
       "COM1   /dev/ttyUSB0  [USB VID:PID=2341:0043 LOCATION=3-2, \"Uno\"]"},
  };
  for (const Case& c : cases) {
    const ListedPort port{"COM1", "/dev/ttyUSB0", "", {}, "", c.usb};
    EXPECT_EQ(port_report::FormatListedPort(port), c.line);
  }
}

// Windows' ids of a port's device as --list reads them: VID and PID from the hardware id, the
// serial number from the instance id where the device gave one.
TEST(UsbDeviceOfIds, WindowsIdsAsUsbIdentity) {
  struct Case {
    const char* hardwareId;
    const char* instanceId;
    std::optional<serial::UsbDevice> usb;
  };
  const auto usb = [](const char* vid, const char* pid, const char* serial) {
    return serial::UsbDevice{vid, pid, serial, "", "", ""};
  };
  const Case cases[] = {
      {"USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001\\A50285BI",
       usb("0403", "6001", "A50285BI")},
      {"USB\\VID_2341&PID_0043", "USB\\VID_2341&PID_0043\\5&2B6C1A3&0&2", usb("2341", "0043", "")},
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
       usb("0403", "6001", "A50285BI")},
      {"usb\\vid_10C4&pid_EA60&rev_0100", "USB\\VID_10C4&PID_EA60\\0001",
       usb("10c4", "ea60", "0001")},
      {"ACPI\\PNP0501", "ACPI\\PNP0501\\1", std::nullopt},
      {"USB\\VID_04G3&PID_6001", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(port_report::UsbDeviceOfIds(c.hardwareId, c.instanceId), c.usb) << c.hardwareId;
  const ListedPort port{"COM5",
                        "\\Device\\VCP0",
                        "",
                        {},
                        "",
                        usb("0403", "6001", "A50285BI"),
                        "USB Serial Port (COM5)"};
  EXPECT_EQ(port_report::FormatListedPort(port),
            "COM5   \\Device\\VCP0  \"USB Serial Port (COM5)\"  [USB VID:PID=0403:6001 "
            "SER=A50285BI]");
}

// A made-up root with /dev and the udev links of /dev/serial/by-id.
class PortList : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "dev/serial/by-id");
    fs::create_directories(root_.path() / "dev/serial/by-path");
    fs::create_directories(root_.path() / "sys/class/tty");
    Touch("dev/ttyUSB0");
    Touch("dev/ttyUSB1");
    Touch("dev/ttyS0");  // a placeholder UART: no type file, so no port
    // udev's links are relative.
    fs::create_symlink("../../ttyUSB0", byId() / "usb-FTDI_FT232R_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB9", byId() / "usb-gone-if00-port0");
    fs::create_symlink("../../ttyUSB0", byPath());
  }

  void Touch(const std::string& name) { std::ofstream(root_.path() / name) << ""; }
  fs::path byId() const { return root_.path() / "dev/serial/by-id"; }
  // The socket's name of ttyUSB0, listed after its by-id name.
  std::string byPath() const {
    return (root_.path() / "dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0").string();
  }
  std::string Dev(const std::string& name) const {
    return fs::canonical(root_.path() / "dev" / name).string();
  }

  TempDir root_;
};

TEST_F(PortList, SystemPortsWithTheirStableNames) {
  const serial::PortMapSource source{.portDir = std::nullopt, .systemRoot = root_.path()};
  const std::string alias = (byId() / "usb-FTDI_FT232R_A50285BI-if00-port0").string();
  const std::vector<ListedPort> ports = port_report::ListComPorts(source, byId().parent_path());
  EXPECT_EQ(ports, (std::vector<ListedPort>{
                       {"COM1",
                        (root_.path() / "dev/ttyUSB0").string(),
                        "",
                        {alias, byPath()},
                        "",
                        std::nullopt},
                       {"COM2", (root_.path() / "dev/ttyUSB1").string(), "", {}, "", std::nullopt},
                   }));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(port_report::FormatListedPort(ports[0]),
            "COM1   " + ports[0].path + "  (" + alias + ")  (" + byPath() + ")");
}

TEST_F(PortList, PortDirectoryLinksShowTheDeviceTheyLeadTo) {
  TempDir portDir;
  const std::string alias = (byId() / "usb-FTDI_FT232R_A50285BI-if00-port0").string();
  // Pinned by its stable name, as docs/ports.md suggests, and once directly.
  fs::create_symlink(alias, portDir.path() / "com3");
  fs::create_symlink(root_.path() / "dev/ttyUSB1", portDir.path() / "com12");
  fs::create_symlink(root_.path() / "dev/ttyUSB7", portDir.path() / "com4");  // unplugged
  const serial::PortMapSource source{.portDir = portDir.path(), .systemRoot = root_.path()};

  const std::vector<ListedPort> ports = port_report::ListComPorts(source, byId().parent_path());
  const std::string com3 = (portDir.path() / "com3").string();
  const std::string com12 = (portDir.path() / "com12").string();
  EXPECT_EQ(ports, (std::vector<ListedPort>{
                       {"COM3", com3, Dev("ttyUSB0"), {alias, byPath()}, "", std::nullopt},
                       {"COM12", com12, Dev("ttyUSB1"), {}, "", std::nullopt},
                   }));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(port_report::FormatListedPort(ports[0]),
            "COM3   " + com3 + " -> " + Dev("ttyUSB0") + "  (" + alias + ")  (" + byPath() + ")");
  EXPECT_EQ(port_report::FormatListedPort(ports[1]), "COM12  " + com12 + " -> " + Dev("ttyUSB1"));
}

// A place the list must read that is there but cannot be read is said, never turned into a
// shorter list or an abort: the port folder, the system's /dev, sysfs above a port's device.
TEST_F(PortList, WhatCouldNotBeReadIsSaid) {
  TempDir portDir;
  fs::create_symlink("/dev/null", portDir.path() / "com2");  // a character device of its own
  const struct {
    const char* name;
    const char* unreadable;  // below the root, made a link to itself
    bool fromPortDir;
  } cases[] = {{"sysfs", "sys", true}, {"the system's devices", "dev", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = root_.path() / c.unreadable;
    fs::rename(place, root_.path() / "kept");
    fs::create_symlink(place, place);  // ELOOP
    const serial::PortMapSource source{
        .portDir = c.fromPortDir ? std::optional(portDir.path()) : std::nullopt,
        .systemRoot = root_.path()};
    std::vector<std::string> unread;
    EXPECT_NO_THROW(port_report::ListComPorts(source, byId(), &unread));
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_TRUE(unread[0].starts_with(place.string() + ": ")) << unread[0];
    fs::remove(place);
    fs::rename(root_.path() / "kept", place);
  }
  // A port folder that is no folder.
  const serial::PortMapSource file{.portDir = portDir.path() / "com2", .systemRoot = root_.path()};
  std::vector<std::string> unread;
  EXPECT_TRUE(port_report::ListComPorts(file, byId(), &unread).empty());
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_TRUE(unread[0].starts_with((portDir.path() / "com2").string() + ": ")) << unread[0];
}

// A device that a made-up system lists as its console (a pseudo-terminal never is one, so
// /dev/null stands in for the console's UART).
TEST_F(PortList, AConsoleIsListedAndRefusedAsNeverProbed) {
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  fs::create_directories(root_.path() / "proc");
  std::ofstream(root_.path() / "proc/consoles")
      << "ttyS0  -W- (EC  p a)    " << major(status.st_rdev) << ":" << minor(status.st_rdev)
      << "\n";
  PortMap portMap;
  portMap.Link(2, "/dev/null");
  serial::SetSystemRootForTests(root_.path());

  const port_report::Refusal refusal = port_report::RefusalOf("COM2");
  const std::vector<ListedPort> ports = port_report::ListComPorts(
      serial::PortMapSource{.portDir = portMap.path(), .systemRoot = root_.path()},
      byId().parent_path());
  serial::SetSystemRootForTests({});

  EXPECT_EQ(refusal.kind, port_report::RefusalKind::Busy);
  EXPECT_EQ(refusal.words, "busy: the system console, never probed");
  const std::string com2 = (portMap.path() / "com2").string();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0],
            (ListedPort{
                "COM2", com2, "/dev/null", {}, "the system console, never probed", std::nullopt}));
  EXPECT_EQ(port_report::FormatListedPort(ports[0]),
            "COM2   " + com2 + " -> /dev/null  [the system console, never probed]");
}

}  // namespace
}  // namespace app_test

// The USB device behind a port, read from a made-up sysfs laid out as the kernel lays it out for
// a USB serial adapter (ftdi_sio), a CDC-ACM device (cdc_acm) and a built-in UART (8250).
#include "serial/usb_device.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using serial::UsbDevice;

class UsbDeviceTest : public ::testing::Test {
 protected:
  // A device folder with these attributes (a missing one is left out).
  fs::path Device(const std::string& relative, const UsbDevice& attributes) {
    const fs::path folder = root_.path() / "sys/devices/pci0000:00/0000:00:04.0/usb1" / relative;
    fs::create_directories(folder);
    const auto write = [&](const char* name, const std::string& value) {
      if (!value.empty()) std::ofstream(folder / name) << value << "\n";
    };
    write("idVendor", attributes.vendorId);
    write("idProduct", attributes.productId);
    write("serial", attributes.serialNumber);
    write("manufacturer", attributes.manufacturer);
    write("product", attributes.product);
    return folder;
  }
  // The tty's class folder under `parent` and the links sysfs makes to it: sys/class/tty/NAME and
  // sys/dev/char/MAJOR:MINOR; its "device" link leads to `port`.
  void Tty(const std::string& name, unsigned major, unsigned minor, const fs::path& parent,
           const fs::path& port) {
    const fs::path folder = parent / "tty" / name;
    fs::create_directories(folder);
    fs::create_directory_symlink(fs::relative(port, folder), folder / "device");
    fs::create_directories(root_.path() / "sys/dev/char");
    fs::create_directory_symlink(
        fs::relative(folder, root_.path() / "sys/dev/char"),
        root_.path() / "sys/dev/char" / (std::to_string(major) + ":" + std::to_string(minor)));
  }

  corvane_test::TempDir root_;
};

TEST_F(UsbDeviceTest, NamesTheDeviceBehindEachKindOfPort) {
  const UsbDevice ftdi{"0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "1-1"};
  const UsbDevice acm{"0525", "a4a7", "", "Linux 6.1.0 with dummy_udc", "Gadget Serial v2.4",
                      "1-2"};
  // ftdi_sio: the adapter, its interface, the usb-serial port in it, the tty in that.
  const fs::path adapter = Device("1-1", ftdi);
  const fs::path usbPort = adapter / "1-1:1.0/ttyUSB0";
  fs::create_directories(usbPort);
  Tty("ttyUSB0", 188, 0, usbPort, usbPort);
  // cdc_acm: the tty sits in the interface, which is its device.
  const fs::path gadget = Device("1-2", acm);
  const fs::path acmInterface = gadget / "1-2:1.0";
  fs::create_directories(acmInterface);
  Tty("ttyACM0", 166, 0, acmInterface, acmInterface);
  // 8250: a platform device, no USB device above it.
  const fs::path uart = root_.path() / "sys/devices/platform/serial8250";
  fs::create_directories(uart);
  Tty("ttyS1", 4, 65, uart, uart);

  struct Case {
    dev_t device;
    std::optional<UsbDevice> expected;
  };
  const Case cases[] = {
      {makedev(188, 0), ftdi},
      {makedev(166, 0), acm},  // no serial number: left empty
      {makedev(4, 65), std::nullopt},
      {makedev(136, 3), std::nullopt},  // a pseudo-terminal: no such entry at all
  };
  for (const Case& c : cases)
    EXPECT_EQ(serial::UsbDeviceOf(c.device, root_.path()), c.expected) << major(c.device);
}

}  // namespace

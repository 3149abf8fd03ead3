// The parts of port_report.h that ask Windows: its table of device names, and where Windows has
// them (not under Wine), the ports' own names and hardware ids from its device installation
// library.
#include <array>
#include <map>
#include <string>

#include "port_report.h"
#include "serial/com_name.h"
#include "setup_api.h"
#include "windows_include.h"

namespace port_report {

namespace {

// Windows numbers COM ports up to 255; names above that are not created by its drivers.
constexpr int kLastComNumber = 255;

// What Windows' device list tells of a port: its friendly name and its USB device.
struct PortDevice {
  std::string description;
  std::optional<serial::UsbDevice> usb;
};

// A text property of a device, or empty; a list of texts (a hardware id) gives its first.
std::string TextProperty(setup_api::DeviceList list, setup_api::DeviceInfo& info,
                         ::DWORD property) {
  std::array<char, 1024> buffer{};
  if (!setup_api::SetupDiGetDeviceRegistryPropertyA(
          list, &info, property, nullptr, reinterpret_cast<::BYTE*>(buffer.data()),
          static_cast<::DWORD>(buffer.size() - 1), nullptr))
    return "";
  return buffer.data();
}

// "COM5": the name the port's driver took, from the device's registry key.
std::string PortName(setup_api::DeviceList list, setup_api::DeviceInfo& info) {
  const ::HKEY key = setup_api::SetupDiOpenDevRegKey(list, &info, setup_api::kGlobalScope, 0,
                                                     setup_api::kDeviceKey, KEY_READ);
  // It fails with the handle value -1.
  if (key == nullptr || key == reinterpret_cast<::HKEY>(static_cast<::INT_PTR>(-1))) return "";
  std::array<char, 64> name{};
  ::DWORD size = static_cast<::DWORD>(name.size() - 1);
  ::DWORD type = 0;
  const bool read = ::RegQueryValueExA(key, "PortName", nullptr, &type,
                                       reinterpret_cast<::BYTE*>(name.data()), &size) == 0 &&
                    type == REG_SZ;
  ::RegCloseKey(key);
  return read ? std::string(name.data()) : std::string();
}

// The present ports of the "Ports" class by their COM names; empty where the library lists
// none.
std::map<std::string, PortDevice> PortDevices() {
  std::map<std::string, PortDevice> devices;
  const setup_api::DeviceList list = setup_api::SetupDiGetClassDevsA(
      &setup_api::kPortsClass, nullptr, nullptr, setup_api::kPresentOnly);
  if (list == setup_api::kNoList) return devices;
  for (::DWORD index = 0;; ++index) {
    setup_api::DeviceInfo info{};
    info.size = sizeof info;
    if (!setup_api::SetupDiEnumDeviceInfo(list, index, &info)) break;
    const std::optional<unsigned> number = serial::ComNumber(PortName(list, info));
    if (!number) continue;
    std::array<char, 512> instance{};
    if (!setup_api::SetupDiGetDeviceInstanceIdA(list, &info, instance.data(),
                                                static_cast<::DWORD>(instance.size()), nullptr))
      instance[0] = '\0';
    devices[serial::ComName(*number)] = {
        TextProperty(list, info, setup_api::kFriendlyName),
        UsbDeviceOfIds(TextProperty(list, info, setup_api::kHardwareId), instance.data())};
  }
  setup_api::SetupDiDestroyDeviceInfoList(list);
  return devices;
}

}  // namespace

Refusal RefusalOf(const std::string&) {
  // Windows reports a port held by another program and a refused permission alike, and a COM
  // port has no permissions of its own a user could change.
  return {RefusalKind::Unknown, "busy or access denied", ""};
}

// The name table is read one name at a time: there is no folder that could not be read.
std::vector<ListedPort> ListComPorts(std::vector<std::string>* /*unread*/) {
  std::vector<ListedPort> ports;
  const std::map<std::string, PortDevice> devices = PortDevices();
  std::array<char, 1024> target{};
  for (int number = 1; number <= kLastComNumber; ++number) {
    const std::string name = serial::ComName(number);
    // The first of the NUL-separated targets is the device the name opens, e.g.
    // \Device\Serial0.
    if (::QueryDosDeviceA(name.c_str(), target.data(), static_cast<::DWORD>(target.size())) == 0)
      continue;
    const auto device = devices.find(name);
    const bool known = device != devices.end();
    ports.push_back({.name = name,
                     .path = target.data(),
                     .device = {},
                     .aliases = {},
                     .note = {},
                     .usb = known ? device->second.usb : std::nullopt,
                     .description = known ? device->second.description : std::string()});
  }
  return ports;
}

// One pass over the name table and one over SetupAPI's devices: the list is asked whole.
bool AnyComPort() { return !ListComPorts().empty(); }

std::string WhyNoPorts() {
  // Any user may read the table; an empty one means no driver made a COM port.
  return "no device: Windows names no COM port";
}

}  // namespace port_report

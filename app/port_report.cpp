// The words of port_report.h that are the same on every platform.
#include "port_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace port_report {

namespace {

// The component's message without the device name in front and the blank at its end:
// "COM3:Error setting ... (Error: 31) " becomes "Error setting ... (Error: 31)".
std::string ComponentText(const std::string& message, const std::string& deviceName) {
  std::string text = message;
  const std::string prefix = deviceName + ":";
  // A message shorter than the prefix compares unequal and is left whole.
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(byte));
  return text;
}

}  // namespace

// Only a busy or denied port takes its words from refusal; the other outcomes ignore it. The
// component's message is added for Failed alone, as the other outcomes say enough by themselves.
std::string AttemptReason(const PortAttempt& attempt, const Refusal& refusal) {
  std::string words;
  switch (attempt.outcome) {
    case PortOutcome::Found:
      words = "found";
      break;
    case PortOutcome::NoSuchPort:
      words = "no such port";
      break;
    case PortOutcome::BusyOrDenied:
      words = refusal.words.empty() ? "busy or access denied" : refusal.words;
      break;
    case PortOutcome::NotSerial:
      words = "not a serial device";
      break;
    case PortOutcome::NoAnswer:
      words = "opened, no answer to \"?\" or \"M\"";
      break;
    case PortOutcome::HungUp:
      words = "opened, then the device hung up";
      break;
    case PortOutcome::OtherAnswer:
      // A reply of "A" reads: answered 0x41 instead of "#". Hex keeps unprintable bytes readable.
      words = "answered " + Hex(attempt.reply) + " instead of \"#\"";
      break;
    case PortOutcome::Failed:
      words = "could not be used";
      if (!attempt.message.empty())
        words += ": " + ComponentText(attempt.message, attempt.deviceName);
      break;
  }
  return words;
}

std::string DescribeAttempt(const PortAttempt& attempt, const Refusal& refusal) {
  return attempt.deviceName + ": " + AttemptReason(attempt, refusal);
}

std::string FormatListedPort(const ListedPort& port) {
  std::string line = port.name;
  // Pads to 7 columns but leaves at least one blank: a name of 7 characters, such as COM1000,
  // becomes 8 wide.
  line.resize(std::max<std::size_t>(line.size() + 1, 7), ' ');  // "COM3   ", "COM12  "
  line += port.path;
  if (!port.device.empty()) line += " -> " + port.device;
  for (const std::string& alias : port.aliases) line += "  (" + alias + ")";
  if (!port.description.empty()) line += "  \"" + port.description + "\"";
  if (port.usb) line += "  [" + FormatUsbDevice(*port.usb) + "]";
  if (!port.note.empty()) line += "  [" + port.note + "]";
  return line;
}

namespace {

// The four hex digits after key ("VID_") in id, in lower case as sysfs writes them.
std::string HexAfter(const std::string& id, const std::string& key) {
  const std::size_t at = id.find(key);
  // The key and four more characters must fit: "VID_0403" just does (0 + 4 + 4 = 8), "VID_040"
  // gives the empty string.
  if (at == std::string::npos || at + key.size() + 4 > id.size()) return "";
  std::string hex = id.substr(at + key.size(), 4);
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

}  // namespace

// The vendor and product IDs come from the hardware ID, the serial number from the instance ID.
// The hardware ID's prefix tells how the instance ID is laid out; with any other prefix the serial
// number stays empty. Without both IDs there is no USB device to report.
std::optional<serial::UsbDevice> UsbDeviceOfIds(const std::string& hardwareId,
                                                const std::string& instanceId) {
  // Upper case lets the keys and prefixes match however the ID is written. The instance ID is not
  // changed, so the serial number keeps its case.
  std::string upper = hardwareId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serial::UsbDevice usb{HexAfter(upper, "VID_"), HexAfter(upper, "PID_"), "", "", "", ""};
  if (usb.vendorId.empty() || usb.productId.empty()) return std::nullopt;
  if (upper.starts_with("USB\\")) {
    // USB\VID_..&PID_..\SERIAL: the last part, unless Windows made it up (it then holds '&').
    const std::size_t last = instanceId.rfind('\\');
    // Two different backslashes are needed: with a single one, the last part is not a serial
    // number but the device's IDs.
    if (last != std::string::npos && instanceId.find('\\') != last) {
      const std::string serial = instanceId.substr(last + 1);
      if (serial.find('&') == std::string::npos) usb.serialNumber = serial;
    }
  } else if (upper.starts_with("FTDIBUS\\")) {
    // VID_0403+PID_6001+A50285BIA\0000: the serial number, and a letter for the chip's port.
    const std::size_t plus = instanceId.rfind('+');
    // Searched from the last plus sign on, so a backslash earlier in the ID is not taken for the
    // end. The 0 only gives the search a valid start when there is no plus; the test below then
    // rejects the ID.
    const std::size_t end = instanceId.find('\\', plus == std::string::npos ? 0 : plus);
    // At least two characters must stand between the plus and the backslash, so that one is left
    // when the chip's letter is dropped. In the example above the plus is at 17 and the backslash
    // at 27, so 8 characters are kept: A50285BI.
    if (plus != std::string::npos && end != std::string::npos && end > plus + 2)
      usb.serialNumber = instanceId.substr(plus + 1, end - plus - 2);
  }
  return usb;
}

std::string FormatUsbDevice(const serial::UsbDevice& usb) {
  std::string text = "USB VID:PID=" + usb.vendorId + ":" + usb.productId;
  if (!usb.serialNumber.empty()) text += " SER=" + usb.serialNumber;
  if (!usb.location.empty()) text += " LOCATION=" + usb.location;
  if (!usb.product.empty()) text += ", \"" + usb.product + "\"";
  // One comma parts the IDs from the quoted names: the product has already written it when there
  // is one, otherwise the manufacturer brings its own.
  if (!usb.manufacturer.empty())
    text += std::string(usb.product.empty() ? ", by \"" : " by \"") + usb.manufacturer + "\"";
  return text;
}

}  // namespace port_report

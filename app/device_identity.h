// What a COM name leads to, told apart from what it led to before: corvane-detect --wait tries
// a port again only when its name has come to lead to another device, and never tries a device
// twice under two names.
#pragma once

#include <optional>
#include <string>

namespace cli {

// The path or device COM<number> opens, when the name leads anywhere (as held, while a
// port_names::Hold lives).
std::optional<std::string> PortPath(unsigned number);

// What COM<number> is right now: equal values mean the same device still there, an empty value
// that the name leads nowhere. A device that went and came back differs (a new device node).
std::string PortIdentity(unsigned number);

// The same for the device at a path (PortPath's), whatever COM name leads to it.
std::string DeviceIdentity(const std::string& path);

// Whether a COM name the system does not list may open all the same, so that a name that led
// nowhere is tried again at each look: on Windows the COM name table need not list every port a
// driver serves (under Wine it lists none). On Linux the port map is what opens.
bool UnlistedPortsMayOpen();

}  // namespace cli

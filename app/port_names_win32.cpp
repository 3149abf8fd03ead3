// COM names on Windows belong to their devices: nothing to hold; a name's device is what the
// system's COM name table says.
#include <array>
#include <string_view>

#include "port_names.h"
#include "windows_include.h"

namespace port_names {

struct Hold::Impl {};

Hold::Hold() = default;
Hold::~Hold() = default;

std::optional<std::string> PathOf(const std::string& deviceName) {
  std::string_view name = deviceName;
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  std::array<char, 1024> target{};
  // The first of the NUL-separated targets is the device the name opens.
  if (::QueryDosDeviceA(std::string(name).c_str(), target.data(),
                        static_cast<::DWORD>(target.size())) == 0)
    return std::nullopt;
  return std::string(target.data());
}

}  // namespace port_names

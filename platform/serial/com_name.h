// COM names: "COM" and a port number, as every layer writes and reads them.
#pragma once

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace serial {

// "COM" followed by the number in decimal: "COM3", "COM0", "COM-1".
inline std::string ComName(long long number) { return "COM" + std::to_string(number); }

// A number written the one canonical way: decimal digits only, no sign, no leading zero (but
// "0" itself), at most nine digits.
inline std::optional<unsigned> CanonicalNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number n of "COMn": "COM" in any letter case and n >= 1, written canonically. Any other
// name (COM0, COM01, "COM 1", LPT1) gives nullopt.
inline std::optional<unsigned> ComNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "COM";
  if (name.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kPrefix[i]) return std::nullopt;
  }
  const std::optional<unsigned> number = CanonicalNumber(name.substr(kPrefix.size()));
  if (!number || *number == 0) return std::nullopt;
  return number;
}

}  // namespace serial

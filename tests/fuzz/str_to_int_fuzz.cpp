// The text-to-integer conversion: its two forms agree, a refusal names the whole text, and an
// accepted value is the one the standard conversions read from the same digits.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "rtl/convert.h"
#include "rtl/exceptions.h"

namespace {

// What the text should be read as, from the standard conversions: decimal with an optional
// sign, or up to eight significant hexadecimal digits after "$", "x", "X", "0x" or "0X" as 32
// bits; leading blanks allowed, nothing after the digits.
std::optional<std::int32_t> Expected(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto whole = [](std::string_view digits, int base, auto& value) {
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  std::string_view hex;
  bool isHex = false;
  if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
    hex = text.substr(1), isHex = true;
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = text.substr(2), isHex = true;
  }
  if (isHex) {
    // from_chars takes no sign or prefix of its own here: a '-' or '+' is refused by it too.
    if (hex.empty() || hex.front() == '-' || hex.front() == '+') return std::nullopt;
    std::uint32_t bits = 0;
    if (!whole(hex, 16, bits)) return std::nullopt;
    return static_cast<std::int32_t>(bits);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int32_t value = 0;
  if (!whole(text, 10, value)) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  std::int32_t tried = 12345;
  const bool accepted = rtl::TryStrToInt(text, tried);
  fuzz::Check(accepted == Expected(text).has_value(), "accepted otherwise than expected");
  if (accepted) fuzz::Check(tried == *Expected(text), "read as another value");
  if (!accepted) fuzz::Check(tried == 12345, "a refusal changed the target");
  try {
    const std::int32_t value = rtl::StrToInt(text);
    fuzz::Check(accepted && value == tried, "the two forms disagree");
    fuzz::Check(rtl::StrToInt(rtl::IntToStr(value)) == value, "no round trip through text");
  } catch (const rtl::EConvertError& error) {
    fuzz::Check(!accepted, "the two forms disagree");
    fuzz::Check(error.Message() == "'" + std::string(text) + "' is not a valid integer value",
                "the refusal does not name the whole text");
  }
  return 0;
}

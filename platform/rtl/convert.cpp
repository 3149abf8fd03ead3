/*
 * Turns integers into decimal text and text back into signed 32-bit integers. StrToInt wraps
 * TryStrToInt, which skips blanks, picks the base from the prefix and hands the digits to ParseHex
 * or ParseDecimal. Both write the result only on success, so failed text leaves the caller's value
 * unchanged.
 */
#include "convert.h"

#include <cstdint>

#include "exceptions.h"

namespace rtl {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view digits, std::int32_t& value) {
  if (digits.empty()) return false;
  std::uint32_t bits = 0;
  int significant = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    if (significant > 0 || d != 0) ++significant;  // leading zeros do not count
    // A ninth significant digit would push the first one out of bits.
    if (significant > 8) return false;
    bits = (bits << 4) | static_cast<std::uint32_t>(d);
  }
  // So "$FFFFFFFF" gives -1 and "$80000000" gives -2147483648.
  value = static_cast<std::int32_t>(bits);  // all 32 bits, read as two's complement
  return true;
}

bool ParseDecimal(std::string_view digits, bool negative, std::int32_t& value) {
  if (digits.empty()) return false;
  // Accumulate the magnitude in 64 bits and stop as soon as it cannot fit any more.
  constexpr std::int64_t limitPositive = INT32_MAX;
  // Widened before negating, as 2147483648 does not fit in 32 bits: "-2147483648" is accepted,
  // "2147483648" refused.
  constexpr std::int64_t limitNegative = -static_cast<std::int64_t>(INT32_MIN);
  const std::int64_t limit = negative ? limitNegative : limitPositive;
  std::int64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // Tested at each digit, so the next multiplication starts from at most 2147483648 and cannot
    // overflow 64 bits.
    if (magnitude > limit) return false;
  }
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

bool TryStrToInt(std::string_view text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view rest = text.substr(i);
  if (rest.empty()) return false;

  if (rest.front() == '$' || rest.front() == 'x' || rest.front() == 'X') {
    return ParseHex(rest.substr(1), value);
  }
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    return ParseHex(rest.substr(2), value);
  }
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A sign before a hexadecimal prefix, as in "-$10", also ends up here and fails at the "$".
  return ParseDecimal(rest, negative, value);
}

std::int32_t StrToInt(std::string_view text) {
  std::int32_t value = 0;
  if (!TryStrToInt(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

}  // namespace rtl

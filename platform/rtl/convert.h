// Conversions between integers and decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

// The decimal text of value: no leading zeros, a "-" before a negative number.
std::string IntToStr(std::int64_t value);

// Reads a signed 32-bit integer. Accepted: leading blanks, then either an optional "+" or "-"
// and decimal digits whose value fits, or hexadecimal digits after "$", "x", "X", "0x" or "0X"
// (no sign, at most eight significant digits, the 32 bits taken as a signed value). Nothing may
// follow the digits. Anything else raises EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// As StrToInt, but reports failure by its result instead of raising.
bool TryStrToInt(std::string_view text, std::int32_t& value);

}  // namespace rtl

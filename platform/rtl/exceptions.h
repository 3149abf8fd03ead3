// The runtime's exception classes, shared by the component and the window layer.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace rtl {

// Base of every exception the system raises; Message() is the message shown to a user. what()
// holds the same text, but as a C string it ends at a NUL byte that outside text may carry.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), message_(message) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// The message of any exception: the whole of ours, what() of the others.
inline std::string MessageOf(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Exception*>(&error)) return ours->Message();
  return error.what();
}

// A number did not fit the narrower field it was converted into.
class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
};

// Text that the text-to-number conversion does not accept.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Converts value into To, raising ERangeError instead of cutting it when it does not fit.
template <typename To, typename From>
To RangeChecked(From value) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(value)) throw ERangeError();
  return static_cast<To>(value);
}

}  // namespace rtl

#include "rtl/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "rtl/exceptions.h"

namespace {

struct Accepted {
  const char* text;
  std::int32_t value;
};

// The case as it reads in the test's name: "$A" is 10.
void PrintTo(const Accepted& c, std::ostream* out) { *out << '"' << c.text << "\" is " << c.value; }

class StrToIntAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, Value) {
  const Accepted& c = GetParam();
  EXPECT_EQ(rtl::StrToInt(c.text), c.value) << "text '" << c.text << "'";
  std::int32_t value = 0;
  EXPECT_TRUE(rtl::TryStrToInt(c.text, value));
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Forms, StrToIntAccepts,
                         ::testing::Values(
                             // Decimal, with an optional sign and leading blanks.
                             Accepted{"0", 0}, Accepted{"7", 7}, Accepted{"16", 16},
                             Accepted{"007", 7}, Accepted{"+5", 5}, Accepted{"-1", -1},
                             Accepted{"-0", 0}, Accepted{" 5", 5}, Accepted{"   -12", -12},
                             Accepted{"2147483647", INT32_MAX}, Accepted{"-2147483648", INT32_MIN},
                             Accepted{"+2147483647", INT32_MAX},
                             Accepted{"0000000000002147483647", INT32_MAX},
                             // Hexadecimal after each of its five prefixes; digits in either case.
                             Accepted{"$A", 10}, Accepted{"$a", 10}, Accepted{"xA", 10},
                             Accepted{"XA", 10}, Accepted{"0xA", 10}, Accepted{"0XA", 10},
                             Accepted{" $1F", 31}, Accepted{"$7FFFFFFF", INT32_MAX},
                             // Eight significant digits are all 32 bits, taken as a signed value.
                             Accepted{"$FFFFFFFF", -1}, Accepted{"$80000000", INT32_MIN},
                             Accepted{"0xfffffffe", -2},
                             // Leading zeros are not significant.
                             Accepted{"$000000000001", 1}, Accepted{"$0", 0}));

class StrToIntRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(StrToIntRejects, WithTheConversionError) {
  const std::string& text = GetParam();
  try {
    rtl::StrToInt(text);
    ADD_FAILURE() << "accepted '" << text << "'";
  } catch (const rtl::EConvertError& error) {
    // The whole text, also past a NUL byte.
    EXPECT_EQ(error.Message(), "'" + text + "' is not a valid integer value");
    EXPECT_EQ(rtl::MessageOf(error), error.Message());
  }
  std::int32_t value = 99;
  EXPECT_FALSE(rtl::TryStrToInt(text, value));
  EXPECT_EQ(value, 99) << "a failed conversion leaves the target alone";
}

INSTANTIATE_TEST_SUITE_P(Forms, StrToIntRejects,
                         ::testing::Values(
                             // Nothing to convert.
                             "", " ", "   ", "+", "-", "$", "x", "0x", "0X",
                             // Something after the digits, trailing blanks included.
                             "3 ", "12a", "1-", "$1G", "0x1 ", "1.0",
                             // Out of range.
                             "2147483648", "-2147483649", "99999999999", "$100000000", "$123456789",
                             // A sign before a hexadecimal number, or two signs.
                             "-$1", "+$1", "-0x1", "+-1", "--1",
                             // Blanks other than leading ones, and other white space.
                             "- 1", "$ 1", "\t1", "1\n",
                             // Letters and prefixes it does not know.
                             "A", "COM3", "0b1", "#1", "h1",
                             // A NUL byte: in the text, after it, alone.
                             std::string("1\0"
                                         "2",
                                         3),
                             std::string("7\0", 2), std::string(1, '\0')));

TEST(IntToStr, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(rtl::IntToStr(0), "0");
  EXPECT_EQ(rtl::IntToStr(3), "3");
  EXPECT_EQ(rtl::IntToStr(16), "16");
  EXPECT_EQ(rtl::IntToStr(-1), "-1");
  EXPECT_EQ(rtl::IntToStr(INT32_MAX), "2147483647");
  EXPECT_EQ(rtl::IntToStr(INT32_MIN), "-2147483648");
}

TEST(IntToStr, RoundTripsThroughStrToInt) {
  for (std::int32_t value : {INT32_MIN, -100000, -16, -1, 0, 1, 9, 10, 65535, INT32_MAX}) {
    EXPECT_EQ(rtl::StrToInt(rtl::IntToStr(value)), value);
  }
}

}  // namespace

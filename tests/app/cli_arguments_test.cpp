// corvane-detect's command line read into its options, and what it refuses.
#include "cli_arguments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Both ends of the range belong to it: "0" and "86400" are accepted, and exponent form counts as a
// number, so "8.64e4" gives 86400. The expected values are exact in a double, so plain equality is
// enough.
TEST(CommandLineWait, SecondsFromNoneToADay) {
  const struct {
    const char* text;
    double seconds;
  } accepted[] = {{"0", 0}, {"2.5", 2.5}, {"60", 60}, {"86400", 86400}, {"8.64e4", 86400}};
  for (const auto& row : accepted) {
    EXPECT_EQ(cli::ParseSeconds(row.text), row.seconds) << row.text;
  }
  // The parser must use the whole text and accept only plain decimal: the standard strtod would
  // skip the blank in " 1", stop before the s of "1s", and read "inf", "nan" and "0x10" as
  // numbers. "1e309" is beyond the range of a double, and "86400.001" lies just past the limit.
  for (const char* text : {"86400.001", "86401", "3000000", "1e309", "inf", "nan", "-1", "-0.5", "",
                           "1s", " 1", "0x10"}) {
    EXPECT_EQ(cli::ParseSeconds(text), std::nullopt) << text;
  }
}

TEST(CommandLineWait, ALongerWaitIsRefusedInWordsThatNameTheLimit) {
  const cli::ParsedArguments tooLong = cli::ParseArguments({"--verbose", "--wait=3000000"});
  EXPECT_FALSE(tooLong.arguments);
  EXPECT_EQ(tooLong.complaint, "--wait needs a number of seconds from 0 to 86400, not '3000000'");
  // A bare --wait means no limit and is stored as infinity, a value that the text "inf" cannot
  // give.
  const cli::ParsedArguments noLimit = cli::ParseArguments({"--wait"});
  // ASSERT rather than EXPECT: the next line dereferences the optional, so the test has to stop
  // here when it is empty.
  ASSERT_TRUE(noLimit.arguments);
  EXPECT_EQ(noLimit.arguments->waitSeconds, std::numeric_limits<double>::infinity());
  const cli::ParsedArguments aDay = cli::ParseArguments({"--wait=86400", "--parallel"});
  ASSERT_TRUE(aDay.arguments);
  EXPECT_EQ(aDay.arguments->waitSeconds, 86400.0);
  EXPECT_TRUE(aDay.arguments->parallel);
}

// Ids are brought to four lower-case hex digits, so "2341:43" becomes 2341 and 0043, and "A4A7"
// becomes a4a7. The serial number keeps its case. An empty part, a fifth digit or a blank refuses
// the whole filter.
TEST(CommandLineUsb, IdsInAnyCaseAndAnExactSerialNumber) {
  using cli::UsbFilter;
  const struct {
    const char* text;
    std::optional<UsbFilter> filter;
  } rows[] = {
      {"0403:6001", UsbFilter{"0403", "6001", std::nullopt}},
      {"403:6001", UsbFilter{"0403", "6001", std::nullopt}},
      {"2341:43", UsbFilter{"2341", "0043", std::nullopt}},
      {"0525:A4A7", UsbFilter{"0525", "a4a7", std::nullopt}},
      {"0403:6001:A50285BI", UsbFilter{"0403", "6001", "A50285BI"}},
      {"0403:6001:a:b", UsbFilter{"0403", "6001", "a:b"}},  // the rest is the serial number
      {"0403", std::nullopt},
      {"0403:", std::nullopt},
      {":6001", std::nullopt},
      {"0403:6001:", std::nullopt},
      {"10403:6001", std::nullopt},
      {"04g3:6001", std::nullopt},
      {"0403 :6001", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(cli::ParseUsbFilter(row.text), row.filter) << row.text;

  const serial::UsbDevice ftdi{"0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "1-1.2"};
  // Differs from ftdi in the last character of the serial number only, so the ids alone cannot
  // separate the two.
  serial::UsbDevice other = ftdi;
  other.serialNumber = "A50285BJ";
  const std::vector<UsbFilter> bySerial = {*cli::ParseUsbFilter("0403:6001:A50285BI")};
  EXPECT_TRUE(cli::MatchesAny(bySerial, ftdi));
  EXPECT_FALSE(cli::MatchesAny(bySerial, other)) << "two identical adapters told apart";
  // A filter without a serial number takes every adapter with its ids.
  EXPECT_TRUE(cli::MatchesAny({*cli::ParseUsbFilter("0403:6001")}, other));
  EXPECT_FALSE(cli::MatchesAny({*cli::ParseUsbFilter("0403:6001:a50285bi")}, ftdi))
      << "a serial number is matched exactly";
  // A port with no USB device behind it matches no filter.
  EXPECT_FALSE(cli::MatchesAny({*cli::ParseUsbFilter("0403:6001")}, std::nullopt));
  // One matching filter is enough: the first names other ids, the second fits.
  EXPECT_TRUE(cli::MatchesAny({*cli::ParseUsbFilter("2341:0043"), bySerial[0]}, ftdi));

  // Each --usb adds a filter instead of replacing the last, whether its value follows as the next
  // word or after "=".
  const cli::ParsedArguments repeated =
      cli::ParseArguments({"--usb", "0403:6001", "--usb=2341:0043", "--all"});
  ASSERT_TRUE(repeated.arguments);
  EXPECT_EQ(repeated.arguments->usb.size(), 2u);
  EXPECT_EQ(cli::ParseArguments({"--usb", "x"}).complaint,
            "--usb takes VID:PID or VID:PID:SERIAL with hex ids, not 'x'");
}

// Text with a slash or backslash passes through unchanged. Bare digits are read as decimal, so
// "012" gives COM12, and must lie from 1 to 256. For other text the result is empty.
TEST(CommandLinePort, APathOrANumberNamesItsPortOtherTextIsThePortBoxs) {
  const struct {
    const char* text;
    std::optional<std::string> device;
  } rows[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"},
      {"ports/com3", "ports/com3"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"3", "COM3"},
      {"012", "COM12"},
      {"256", "COM256"},
      {"257", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"COM3", std::nullopt},  // the port box's text
      {"3a", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(cli::DeviceNameOfPortText(row.text), row.device) << row.text;
}

TEST(CommandLineFinding, OptionsThatCannotGoTogether) {
  const struct {
    std::vector<std::string_view> args;
    const char* complaint;
  } rows[] = {
      {{"--port", "3", "--usb", "0403:6001"},
       "--port names one port; --usb chooses the ports of the automatic scan"},
      {{"--path", "--json"}, "--path and --json each say what was found: give one of them"},
      {{"--list", "--all"}, "--list scans nothing; it takes no other option but --json and --usb"},
      {{"--port", "/dev/ttyUSB0", "--wait=5"},
       "--wait watches COM names, and a path given to --port is none of them"},
      {{"--usb", "0403:6001", "--wait"},
       "--wait watches COM names; it does not yet follow --usb's devices"},
  };
  for (const auto& row : rows) {
    const cli::ParsedArguments parsed = cli::ParseArguments(row.args);
    EXPECT_FALSE(parsed.arguments) << row.complaint;
    EXPECT_EQ(parsed.complaint, row.complaint);
  }
  // Close neighbours of the refused rows that must stay allowed: "3" stands for COM3, a name
  // --wait can watch, while /dev/ttyUSB0 is not.
  EXPECT_TRUE(cli::ParseArguments({"--list", "--usb", "0403:6001", "--json"}).arguments);
  EXPECT_TRUE(cli::ParseArguments({"--all", "--path", "--wait=5", "--ports", "1-32"}).arguments);
  EXPECT_TRUE(cli::ParseArguments({"--port", "3", "--wait"}).arguments);
}

}  // namespace

// corvane-detect's command line read into its options, and what it refuses.
#include "cli_arguments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

TEST(CommandLineWait, SecondsFromNoneToADay) {
  const struct {
    const char* text;
    double seconds;
  } accepted[] = {{"0", 0}, {"2.5", 2.5}, {"60", 60}, {"86400", 86400}, {"8.64e4", 86400}};
  for (const auto& row : accepted) {
    EXPECT_EQ(cli::ParseSeconds(row.text), row.seconds) << row.text;
  }
  for (const char* text : {"86400.001", "86401", "3000000", "1e309", "inf", "nan", "-1", "-0.5", "",
                           "1s", " 1", "0x10"}) {
    EXPECT_EQ(cli::ParseSeconds(text), std::nullopt) << text;
  }
}

TEST(CommandLineWait, ALongerWaitIsRefusedInWordsThatNameTheLimit) {
  const cli::ParsedArguments tooLong = cli::ParseArguments({"--verbose", "--wait=3000000"});
  EXPECT_FALSE(tooLong.arguments);
  EXPECT_EQ(tooLong.complaint, "--wait needs a number of seconds from 0 to 86400, not '3000000'");
  const cli::ParsedArguments noLimit = cli::ParseArguments({"--wait"});
  ASSERT_TRUE(noLimit.arguments);
  EXPECT_EQ(noLimit.arguments->waitSeconds, std::numeric_limits<double>::infinity());
  const cli::ParsedArguments aDay = cli::ParseArguments({"--wait=86400", "--parallel"});
  ASSERT_TRUE(aDay.arguments);
  EXPECT_EQ(aDay.arguments->waitSeconds, 86400.0);
  EXPECT_TRUE(aDay.arguments->parallel);
}

}  // namespace

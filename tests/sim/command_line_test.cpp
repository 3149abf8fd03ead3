// The corvane-sim command line.
#include "command_line.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
using corvane_sim::CommandLine;
using corvane_sim::Mode;
using corvane_sim::ParseCommandLine;
using corvane_sim::UsageError;

// Checks that ParseCommandLine turns a list of arguments into a CommandLine, or refuses it with a
// UsageError whose text is part of the contract. Accepted lines stand in a table that pairs the
// arguments with a check on the parsed result; refused lines stand in one that pairs them with the
// exact message. The remaining tests cover the defaults, the mode names in both directions and the
// usage text. Paths in the tables are compared as plain values, so none of them has to exist.
struct GoodCase {
  std::vector<std::string> args;
  // The lambdas in the table take auto&, which becomes const CommandLine& when std::function calls
  // them, so a check can read the result but not change it.
  std::function<void(const CommandLine&)> check;
};

TEST(SimCommandLine, DefaultsAnswerOnAnUnpublishedPort) {
  const CommandLine line = ParseCommandLine({});
  EXPECT_EQ(line.device.mode, Mode::kAnswer);
  EXPECT_TRUE(line.device.link_dir.empty());
  EXPECT_TRUE(line.device.log_file.empty());
  // No value is different from zero: an explicit --delay-ms 0 is stored as 0ms in the table below,
  // while a line without the option leaves the delay unset.
  EXPECT_FALSE(line.device.delay.has_value());
  EXPECT_EQ(line.device.count, 0u);
  EXPECT_FALSE(line.help);
  EXPECT_FALSE(line.print_path);
  EXPECT_TRUE(line.ready_file.empty());
}

// A value may follow as the next argument or after an equals sign, and both spellings appear here.
// Options tied to one mode come with that mode, since they are refused without it. The row with
// --reply-byte before --mode shows that this pairing does not depend on order. A reply byte may be
// hex, decimal or one character: "0XfF" gives 255 and "7" gives the number 7, not the character
// '7' (0x37), while "N" gives 0x4E. An empty --extra is a valid value, unlike an empty --dir.
TEST(SimCommandLine, AcceptsEveryOption) {
  const std::vector<GoodCase> cases = {
      {{"--mode", "answer-m"}, [](auto& l) { EXPECT_EQ(l.device.mode, Mode::kAnswerM); }},
      {{"--mode=silent"}, [](auto& l) { EXPECT_EQ(l.device.mode, Mode::kSilent); }},
      {{"--dir", "/tmp/ports", "--port", "3"},
       [](auto& l) {
         EXPECT_EQ(l.device.link_dir, "/tmp/ports");
         EXPECT_EQ(l.device.port, 3u);
       }},
      {{"--port=16", "--dir=d"}, [](auto& l) { EXPECT_EQ(l.device.port, 16u); }},
      {{"--mode", "other", "--reply-byte", "0x21"},
       [](auto& l) { EXPECT_EQ(l.device.reply_byte, 0x21); }},
      {{"--reply-byte", "0XfF", "--mode", "other"},
       [](auto& l) { EXPECT_EQ(l.device.reply_byte, 0xFF); }},
      {{"--mode", "other", "--reply-byte", "7"},
       [](auto& l) { EXPECT_EQ(l.device.reply_byte, 7); }},
      {{"--mode", "other", "--reply-byte", "N"},
       [](auto& l) { EXPECT_EQ(l.device.reply_byte, 'N'); }},
      {{"--mode", "more", "--extra", "XYZ"},
       [](auto& l) { EXPECT_EQ(l.device.more_bytes, "XYZ"); }},
      {{"--mode", "more", "--extra="}, [](auto& l) { EXPECT_EQ(l.device.more_bytes, ""); }},
      {{"--mode", "vanish", "--after", "4"}, [](auto& l) { EXPECT_EQ(l.device.vanish_after, 4u); }},
      {{"--mode", "answer", "--delay-ms", "600"},
       [](auto& l) { EXPECT_EQ(l.device.delay, 600ms); }},
      {{"--mode", "delay", "--delay-ms", "0"}, [](auto& l) { EXPECT_EQ(l.device.delay, 0ms); }},
      {{"--count", "2"}, [](auto& l) { EXPECT_EQ(l.device.count, 2u); }},
      {{"--log", "sim.log"}, [](auto& l) { EXPECT_EQ(l.device.log_file, "sim.log"); }},
      {{"--ready-file", "r"}, [](auto& l) { EXPECT_EQ(l.ready_file, "r"); }},
      {{"--attach", "/dev/ttyUSB0"}, [](auto& l) { EXPECT_EQ(l.device.attach, "/dev/ttyUSB0"); }},
      {{"--print-path"}, [](auto& l) { EXPECT_TRUE(l.print_path); }},
      {{"--help"}, [](auto& l) { EXPECT_TRUE(l.help); }},
      // Help wins over everything else, so a wrong line can still ask for it.
      {{"--mode", "silent", "--delay-ms", "1", "-h"}, [](auto& l) { EXPECT_TRUE(l.help); }},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the trace is what tells them apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A UsageError here is not caught by the test: it fails the test and the rows after it do not
    // run.
    c.check(ParseCommandLine(c.args));
  }
}

// Takes each listed mode to its name and back, through ModeFromName and through the parser. The
// list is written by hand, so a new mode has to be added here as well.
TEST(SimCommandLine, EveryModeIsKnownByItsName) {
  for (const Mode mode : {Mode::kAnswer, Mode::kAnswerM, Mode::kOther, Mode::kSilent, Mode::kDelay,
                          Mode::kMore, Mode::kVanish}) {
    const std::string name(corvane_sim::ModeName(mode));
    SCOPED_TRACE(name);
    EXPECT_EQ(corvane_sim::ModeFromName(name), mode);
    EXPECT_EQ(ParseCommandLine({"--mode", name}).device.mode, mode);
  }
}

// Messages are compared whole, so rewording one means changing its row. An unknown option is
// reported without its value: --frobnicate=1 gives the same text as --frobnicate. Text that is not
// entirely a number ("-1", "3x", "0x", "") is told apart from digits that are too large, such as
// 99999999999, which exceeds 32 bits. The silent mode with --delay-ms is refused here although the
// same pair passes above, where -h stands beside it.
TEST(SimCommandLine, RefusesWhatItCannotUseWithAReason) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"--frobnicate=1"}, "unknown option: --frobnicate"},
      {{"com3"}, "unexpected argument: com3"},
      {{"--mode"}, "--mode needs a value"},
      {{"--mode", "loud"}, "--mode: unknown mode \"loud\""},
      {{"--mode", "Answer"}, "--mode: unknown mode \"Answer\""},
      {{"--dir", "d"}, "--dir and --port go together"},
      {{"--port", "3"}, "--dir and --port go together"},
      {{"--dir", "d", "--port", "three"}, "--port: not a number: \"three\""},
      {{"--dir", "d", "--port", "-1"}, "--port: not a number: \"-1\""},
      {{"--dir", "d", "--port", "3x"}, "--port: not a number: \"3x\""},
      {{"--dir", "d", "--port", "0x"}, "--port: not a number: \"0x\""},
      {{"--dir", "d", "--port", ""}, "--port: not a number: \"\""},
      {{"--dir", "d", "--port", "99999999999"}, "--port: out of range: 99999999999"},
      {{"--dir="}, "--dir: empty"},
      {{"--reply-byte", "0x21"}, "--reply-byte applies to --mode other only"},
      {{"--mode", "other", "--reply-byte", "256"}, "--reply-byte: out of range: 256"},
      {{"--extra", "A"}, "--extra applies to --mode more only"},
      {{"--mode", "answer", "--after", "2"}, "--after applies to --mode vanish only"},
      {{"--mode", "vanish", "--after", "0"}, "--after: must be at least 1"},
      {{"--mode", "silent", "--delay-ms", "10"}, "--delay-ms does not apply to --mode silent"},
      {{"--delay-ms", "3600001"}, "--delay-ms: out of range: 3600001"},
      {{"--print-path=yes"}, "--print-path takes no value"},
      {{"--log"}, "--log needs a value"},
      {{"--ready-file", ""}, "--ready-file: empty"},
      {{"--attach="}, "--attach: empty"},
      {{"--attach", "s", "--dir", "d", "--port", "2"},
       "--attach plays on an existing line; --dir and --port do not apply"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    try {
      ParseCommandLine(args);
      // Reached when nothing was thrown. The failure is not fatal, so the remaining rows are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// The words are listed by hand; a new mode or option needs its entry here for the test to notice
// that the usage text leaves it out.
TEST(SimCommandLine, UsageNamesEveryModeAndOption) {
  const std::string usage(corvane_sim::UsageText());
  for (const char* word : {"answer",       "answer-m", "other",        "silent",  "delay",
                           "more",         "vanish",   "--dir",        "--port",  "--print-path",
                           "--ready-file", "--mode",   "--reply-byte", "--extra", "--delay-ms",
                           "--after",      "--count",  "--log",        "--help",  "--attach"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace

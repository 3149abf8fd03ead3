// The pieces every backend shares: the title from the program's name, the error box's text,
// where a centred window goes, and the choice of backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "vcl/forms.h"

namespace {

TEST(TitleFromProgramPath, NameWithoutFolderAndExtensionLowerCasedAfterItsFirstLetter) {
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Corvane\\DetectPC2CorvaneConnection.exe", "Detectpc2corvaneconnection"},
      {"/usr/local/bin/DetectPC2CorvaneConnection", "Detectpc2corvaneconnection"},
      {"DetectPC2CorvaneConnection.EXE", "Detectpc2corvaneconnection"},
      {"/opt/x.y/corvane-detect", "corvane-detect"},  // a dot in a folder is no extension
      {"./Tool.v2.exe", "Tool.v2"},                   // only the last extension goes
      {"ABC", "Abc"},
      {"a", "a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vcl::TitleFromProgramPath(c.path), c.title) << c.path;
}

TEST(ErrorBoxText, AppendsAFullStopWhenTheLastCharacterSortsAfterIt) {
  struct Case {
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"Range check error", "Range check error."},
      {"Done.", "Done."},        // "." itself: nothing
      {"What?", "What?."},       // "?" sorts after "."
      {"path/", "path/."},       // "/" is the first character after "."
      {"Wait!", "Wait!"},        // "!" sorts before "."
      {"1 -", "1 -"},            // "-" sorts before "."
      {"(code 1)", "(code 1)"},  // ")" sorts before "."
      {"COM3:Error accessing specified device (Error: 2) ",
       "COM3:Error accessing specified device (Error: 2) "},  // a blank sorts before "."
      {"caf\xC3\xA9", "caf\xC3\xA9."},                        // bytes above 127 sort after "."
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vcl::ErrorBoxText(c.message), c.text) << c.message;
}

TEST(DesktopCentredOrigin, HalfTheFreeSpaceHalfPixelsDroppedNeverBelowZero) {
  // The detector's window: client 351 x 117 in a frame of 359 x 144 on a 1024 x 768 desktop.
  EXPECT_EQ(vcl::DesktopCentredOrigin(1024, 768, 359, 144), (vcl::TPoint{332, 312}));
  EXPECT_EQ(vcl::DesktopCentredOrigin(1024, 768, 351, 117), (vcl::TPoint{336, 325}));
  // Two screens side by side make one wide desktop.
  EXPECT_EQ(vcl::DesktopCentredOrigin(3840, 1080, 359, 144), (vcl::TPoint{1740, 468}));
  // Larger than the desktop: pinned to its top left corner.
  EXPECT_EQ(vcl::DesktopCentredOrigin(300, 100, 359, 144), (vcl::TPoint{0, 0}));
  EXPECT_EQ(vcl::DesktopCentredOrigin(1024, 100, 359, 144), (vcl::TPoint{332, 0}));
}

using corvane_test::ScopedEnv;

TEST(ResolveBackendKind, HeadlessOnlyWhenAskedFor) {
  ScopedEnv display("DISPLAY", std::nullopt);
  const struct {
    std::optional<std::string> setting;
    vcl::BackendKind kind;
  } cases[] = {
      {"1", vcl::BackendKind::Headless},        {"yes", vcl::BackendKind::Headless},
      {"0", vcl::BackendKind::Native},          {"", vcl::BackendKind::Native},
      {std::nullopt, vcl::BackendKind::Native},
  };
  for (const auto& c : cases) {
    ScopedEnv headless("CORVANE_HEADLESS", c.setting);
    EXPECT_EQ(vcl::ResolveBackendKind(vcl::BackendKind::Automatic), c.kind)
        << "CORVANE_HEADLESS=" << c.setting.value_or("(unset)");
  }
  // An explicit choice is kept whatever the environment says.
  ScopedEnv headless("CORVANE_HEADLESS", "1");
  EXPECT_EQ(vcl::ResolveBackendKind(vcl::BackendKind::Native), vcl::BackendKind::Native);
}

#ifndef _WIN32
// Without a display the native application is refused with a reason, instead of falling back
// to a window nobody can see.
TEST(ResolveBackendKind, TheNativeApplicationWithoutADisplayIsRefused) {
  ScopedEnv headless("CORVANE_HEADLESS", std::nullopt);
  const struct {
    std::optional<std::string> display;
    std::string message;
  } cases[] = {
      {std::nullopt, "no display: DISPLAY is not set"},
      {"", "no display: DISPLAY is not set"},
      {":97531", "cannot open display \":97531\""},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    try {
      vcl::TApplication app;
      ADD_FAILURE() << "an application without a display";
    } catch (const vcl::ENoDisplay& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(vcl::Application, nullptr);
  }
}
#endif

}  // namespace

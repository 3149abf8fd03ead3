// The detector program: one window that finds the serial port a Corvane device is attached to.
// Its only arguments are the conventional ones, answered on stdout without opening a window:
//   DetectPC2CorvaneConnection --help | -h | --version
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cli_output.h"
#include "f_PC2CorvaneDector.h"
#include "icon/mainicon_picture.h"
#include "interrupt.h"
#include "text_escape.h"
#include "vcl/forms.h"
#include "version.h"

namespace {

constexpr std::string_view kProgram = "DetectPC2CorvaneConnection";

constexpr std::string_view kUsageText =
    "Usage: DetectPC2CorvaneConnection [--help | --version]\n"
    "Opens the window \"Detect PC to Corvane Connection\", which finds the serial port a Corvane\n"
    "device is attached to. The same scan runs without a window as corvane-detect.\n"
    "\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n";

enum class Request { Window, Help, Version, Unusable };

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram.data(), text.c_str(),
               kProgram.data());
}

// --help wins over --version, as the usage text names both; "--" ends the options, and the
// program takes nothing after them.
Request Parse(int argc, char** argv) {
  Request request = Request::Window;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      request = Request::Help;
    } else if (arg == "--version") {
      if (request != Request::Help) request = Request::Version;
    } else if (arg == "--") {
      if (i + 1 == argc) break;
      Complain("takes no arguments, not '" + text_escape::ForLine(argv[i + 1]) + "'");
      return Request::Unusable;
    } else {
      Complain("unknown argument '" + text_escape::ForLine(arg) + "'");
      return Request::Unusable;
    }
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const Request request = Parse(argc, argv);
  if (request == Request::Unusable) return 2;
  if (request != Request::Window) {
    // Answered before any window system is asked for: no display is needed.
    cli::Output out(kProgram);
    out.Write(request == Request::Help ? std::string(kUsageText)
                                       : std::string(kProgram) + " " + CORVANE_VERSION + "\n");
    return out.Finish() ? 0 : 3;
  }

  // The platform's start-up: hints on, the title from the program file's name, the icon.
  std::unique_ptr<vcl::TApplication> application;
  try {
    application = std::make_unique<vcl::TApplication>();
  } catch (const vcl::ENoDisplay& error) {
    // Started from a terminal without a display: say so there instead of running unseen.
    std::fprintf(stderr, "DetectPC2CorvaneConnection: %s\n", error.what());
    return 1;
  }
  application->SetIcon({"MAINICON", &mainicon::kPicture});
  // In the native window on POSIX systems a signal ends the program in order: the scan stops
  // once its port is closed again, the loop ends, and Comm1 gives its port back the settings it
  // had. Before Initialize, which starts the window system's work, and before any thread; the
  // headless window, whose loop watches no descriptor, stays one that a signal ends outright.
  const bool catchSignals =
      cli::kCatchInEveryScan && application->Kind() == vcl::BackendKind::Native;
  if (catchSignals) cli::CatchInterrupt();

  vcl::Application->Initialize();
  vcl::Application->CreateForm(fPC2CorvaneDetector);
#ifndef _WIN32
  // A signal while no scan runs: the loop ends at once (a scan sees it after its attempt).
  if (catchSignals) {
    vcl::Application->WatchReadable(cli::InterruptDescriptor(), [] {
      if (cli::Interrupted()) vcl::Application->Terminate();
    });
  }
#endif
  vcl::Application->Run();
  // Freeing the application frees the window, its components with it; Comm1 closes its port.
  return 0;
}

// The detector program: one window that finds the serial port a Corvane device is attached to.
// It takes no command-line arguments.
#include <cstdio>
#include <memory>

#include "f_PC2CorvaneDector.h"
#include "icon/mainicon_picture.h"
#include "vcl/forms.h"

int main() {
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

  vcl::Application->Initialize();
  vcl::Application->CreateForm(fPC2CorvaneDetector);
  vcl::Application->Run();
  // Freeing the application frees the window, its components with it; Comm1 closes its port.
  return 0;
}

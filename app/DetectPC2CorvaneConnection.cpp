// The detector program: one window that finds the serial port a Corvane device is attached to.
// It takes no command-line arguments.
#include "f_PC2CorvaneDector.h"
#include "icon/mainicon_picture.h"
#include "vcl/forms.h"

int main() {
  // The platform's start-up: hints on, the title from the program file's name, the icon.
  vcl::TApplication application;
  application.SetIcon({"MAINICON", &mainicon::kPicture});

  vcl::Application->Initialize();
  vcl::Application->CreateForm(fPC2CorvaneDetector);
  vcl::Application->Run();
  // Leaving the scope frees the window, its components with it; Comm1 closes its port.
  return 0;
}

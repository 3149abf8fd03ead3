// Asks an X11 window to close, as a window manager's close button does (see
// x11_close_request.h), for the GUI test's shell scripts.
//   x11_close_window WINDOW-ID
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "x11_close_request.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x11_close_window WINDOW-ID\n");
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_close_window: no display\n");
    return 1;
  }
  const bool sent = corvane_test::RequestClose(display, window);
  XCloseDisplay(display);
  return sent ? 0 : 1;
}

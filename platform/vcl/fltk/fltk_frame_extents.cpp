// The window manager's frame, asked before the window exists; see fltk_frame_extents.h.
#include "fltk_frame_extents.h"

#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace vcl::fltk {
namespace {

// Whether the running window manager (if any) announces the protocol atom.
bool WindowManagerSupports(Display* display, Window root, Atom protocol) {
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Reads at most 4096 atoms. A property that is not set still gives Success, but with null data,
  // so both are checked.
  if (XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // Xlib hands out format-32 items as longs, 8 bytes each on 64-bit Linux, so they are read as
  // Atom and not as 32-bit integers.
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  const bool found =
      type == XA_ATOM && format == 32 && std::find(atoms, atoms + count, protocol) != atoms + count;
  XFree(data);
  return found;
}

}  // namespace

// A stand-in window that is never mapped carries the question.
FrameExtents ExpectedFrame(int width, int height, bool fixedSize) {
  // The display must be open by now; FltkBackend::Initialize does that.
  Display* display = fl_display;
  const Window root = RootWindow(display, fl_screen);
  const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  // Without the announcement no reply can be counted on, so this returns a default frame at once
  // instead of waiting out the deadline.
  if (!WindowManagerSupports(display, root, request)) return {};

  // Width and height must be above zero, or X raises a BadValue error.
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), 0, 0, 0);
  if (fixedSize) {
    // A window manager may frame a window that cannot be resized differently (no grip).
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(display, probe, &hints);
  }
  // Selected before the request goes out, so that the reply's PropertyNotify cannot be missed.
  XSelectInput(display, probe, PropertyChangeMask);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = probe;
  message.xclient.message_type = request;
  message.xclient.format = 32;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(display);

  FrameExtents frame;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  bool answered = false;
  while (!answered) {
    XEvent event;
    // Takes only the probe's property events, without blocking; events of other windows stay
    // queued for FLTK.
    while (!answered && XCheckTypedWindowEvent(display, probe, PropertyNotify, &event)) {
      answered = event.xproperty.atom == extents;
    }
    if (answered) break;
    // Any traffic on the connection ends the poll early, so the time left is worked out anew:
    // woken after 200 ms, the next poll gets at most 300.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()));
  }
  if (answered) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      // Anything but four cardinals leaves the default frame.
      if (type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* values = reinterpret_cast<const long*>(data);  // Xlib's format-32 layout
        // The property's order is left, right, top, bottom, and the fields of FrameExtents must
        // match it. With 4, 4, 24, 4 a 300 by 200 client area has a 308 by 228 frame.
        frame = {static_cast<int>(values[0]), static_cast<int>(values[1]),
                 static_cast<int>(values[2]), static_cast<int>(values[3])};
      }
      XFree(data);
    }
  }
  // Reached with or without an answer, so the probe does not outlive the call.
  XDestroyWindow(display, probe);
  XFlush(display);
  return frame;
}

}  // namespace vcl::fltk

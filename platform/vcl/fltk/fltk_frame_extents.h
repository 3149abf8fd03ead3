// What the window manager will draw around a top-level window, asked before the window exists:
// the frame is otherwise known only once the window is on the screen, and moving it then would
// make it jump.
#pragma once

namespace vcl::fltk {

// A window manager's frame, in pixels.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// The frame of a window of this size on FLTK's display (fixedSize: one that cannot be resized,
// which a window manager may frame differently). No window manager, or one that does not answer
// within half a second: no frame.
FrameExtents ExpectedFrame(int width, int height, bool fixedSize);

}  // namespace vcl::fltk

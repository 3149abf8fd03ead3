#!/bin/bash
# What the programs need from the system, as the dynamic loader sees it (ldd): the command-line
# program none of the window system's libraries (X11, FLTK, fonts), so that it runs on a server
# without them; the window program does need them, which shows that the check can see them.
#   links_test.sh COMMAND-LINE-PROGRAM WINDOW-PROGRAM
set -euo pipefail
cli=$1 window=$2
command -v ldd >/dev/null || { echo "skipped: ldd is not installed"; exit 77; }
readonly window_system='lib(X11|Xext|Xft|Xrender|Xfixes|Xcursor|Xinerama|xcb|fltk|fontconfig|freetype)'

libraries() {
  ldd "$1" | awk '{print $1}'
}

rc=0
if found=$(libraries "$cli" | grep -E "^$window_system"); then
  echo "FAIL: $(basename "$cli") loads window system libraries:"
  echo "$found"
  rc=1
fi
if ! libraries "$window" | grep -qE "^libfltk"; then
  echo "FAIL: $(basename "$window") does not load FLTK, so the check above sees nothing:"
  ldd "$window"
  rc=1
fi
if ldd "$cli" "$window" | grep 'not found'; then
  echo "FAIL: a library is missing"
  rc=1
fi
[ $rc -ne 0 ] || echo "PASS: $(basename "$cli") loads: $(libraries "$cli" | tr '\n' ' ')"
exit $rc

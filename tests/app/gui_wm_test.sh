#!/bin/bash
# The detector's FLTK window under a real window manager (Openbox) on a virtual X server:
#   - the outer frame, title bar and borders included, is centred on the screen, as read from
#     the X server (the window manager's frame window that holds the program's window);
#   - Escape leaves the window open; the window manager's close key, Alt+F4, closes it and the
#     program ends with status 0.
#   gui_wm_test.sh PROGRAM SIMULATOR
set -euo pipefail
# shellcheck disable=SC2034 # gui_lib.sh uses them
program=$1 simulator=$2
# shellcheck source=tests/app/gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
gui_setup openbox xprop

frame_of() { bash "$(dirname "$0")/x11_frame.sh" "$1"; }

start_display
openbox_start "$work/openbox" >/dev/null || fail "Openbox did not start"

start_device 3
start_program

# Framed: the window manager has put the window into a frame and published its extents.
client_at() { xwininfo -id "$window" | sed -n "s/^ *Absolute upper-left $1: *//p"; }
framed() {
  xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = ' &&
    [ "$(frame_of "$window" | cut -d' ' -f3)" != "$(client_at X)" ]
}
wait_for 10 "" framed || true  # what it came to is measured below
read -r width height left top <<<"$(frame_of "$window")"
geometry="frame ${width}x${height}+${left}+${top}, client 351x117+$(client_at X)+$(client_at Y)"
echo "$geometry"
# A real frame: a title bar above the client area.
[ "$height" -gt 117 ] || fail "no title bar: $geometry"
# Centred on the 1024 x 768 screen within a pixel.
for axis in "$left $width 1024" "$top $height 768"; do
  read -r at size screen <<<"$axis"
  want=$(((screen - size) / 2))
  if [ $((at - want)) -lt -1 ] || [ $((at - want)) -gt 1 ]; then
    fail "the frame is not centred (at $at, centred is $want): $geometry"
  fi
done

# The window manager's close key closes the window; Escape does not.
xdotool windowactivate --sync "$window"
xdotool key Escape
expect_window_alive "after Escape"
xdotool windowactivate --sync "$window"
xdotool key alt+F4
expect_end
echo PASS

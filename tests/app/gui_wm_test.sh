#!/bin/bash
# The detector's FLTK window under a real window manager (Openbox) on a virtual X server:
#   - the outer frame, title bar and borders included, is centred on the screen, as read from
#     the X server (the window manager's frame window that holds the program's window);
#   - Escape leaves the window open; the window manager's close key, Alt+F4, closes it and the
#     program ends with status 0.
#   gui_wm_test.sh PROGRAM SIMULATOR
set -euo pipefail
program=$1 simulator=$2
# shellcheck source=gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
gui_setup openbox xprop

# field NAME TEXT: the number after "NAME:" in xwininfo's output.
field() { sed -n "s/^ *$1: *\(-\{0,1\}[0-9]*\)$/\1/p" <<<"$2"; }

# The top-level window that holds a window: the window manager's frame, if there is one.
frame_of() {
  local w=$1 root parent
  root=$(xwininfo -root | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
  for _ in $(seq 10); do
    parent=$(xwininfo -tree -id "$w" | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    [ "$parent" = "$root" ] && break
    w=$parent
  done
  echo "$w"
}

start_display
# Openbox with its stock configuration (Alt+F4 closes a window); nothing of the user's.
XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache HOME=$work \
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "Openbox did not start"

start_device 3
start_program

# Framed: the window manager has put the window into a frame and published its extents.
for _ in $(seq 100); do
  xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = ' &&
    [ "$(frame_of "$window")" != "$window" ] && break
  sleep 0.1
done
frame=$(frame_of "$window")
[ "$frame" != "$window" ] || fail "the window manager put no frame round the window"

client=$(xwininfo -id "$window")
outer=$(xwininfo -id "$frame")
border=$(field 'Border width' "$outer")
left=$(($(field 'Absolute upper-left X' "$outer") - border))
top=$(($(field 'Absolute upper-left Y' "$outer") - border))
width=$(($(field Width "$outer") + 2 * border))
height=$(($(field Height "$outer") + 2 * border))
geometry="frame ${width}x${height}+${left}+${top}, client $(field Width "$client")x$(field Height "$client")+$(field 'Absolute upper-left X' "$client")+$(field 'Absolute upper-left Y' "$client")"
echo "$geometry"
# A real frame: a title bar above the client area.
[ "$height" -gt "$(field Height "$client")" ] || fail "no title bar: $geometry"
# Centred on the 1024 x 768 screen within a pixel.
for axis in "$left $width 1024" "$top $height 768"; do
  read -r at size screen <<<"$axis"
  want=$(((screen - size) / 2))
  [ $((at - want)) -ge -1 ] && [ $((at - want)) -le 1 ] ||
    fail "the frame is not centred (at $at, centred is $want): $geometry"
done

# The window manager's close key closes the window; Escape does not.
xdotool windowactivate --sync "$window"
xdotool key Escape
expect_window_alive "after Escape"
xdotool windowactivate --sync "$window"
xdotool key alt+F4
expect_end
echo PASS

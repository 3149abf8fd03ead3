#!/bin/bash
# The detector's FLTK window on a virtual X server, driven like a user: it appears with the
# layout's title and client size, ticking the check box switches the port box, a scan with a
# simulated device on COM3 reports it, and closing the window ends the program. The program
# reports its controls' changes on stderr (CORVANE_VCL_TRACE=1); nothing is read from pixels.
# Screenshots are kept as artefacts.
#   gui_test.sh PROGRAM SIMULATOR CLOSER ARTEFACT-DIR
set -euo pipefail
# shellcheck disable=SC2034 # gui_lib.sh uses them
program=$1 simulator=$2 closer=$3 artefacts=$4
# shellcheck source=tests/app/gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
gui_setup xprop import

# The windows on the screen's root, one id a line, sorted.
top_windows() { xwininfo -root -children | awk '/^ +0x/ {print $1}' | sort; }

start_display
start_device 3
xdotool mousemove 0 0
start_program

info=$(xwininfo -id "$window")
grep -q "Width: 351$" <<<"$info" || fail "client width is not 351: $info"
grep -q "Height: 117$" <<<"$info" || fail "client height is not 117: $info"
# Centred on the 1024 x 768 screen; without a window manager there is no frame.
grep -q "Absolute upper-left X:  336$" <<<"$info" || fail "not centred horizontally: $info"
grep -q "Absolute upper-left Y:  325$" <<<"$info" || fail "not centred vertically: $info"

# Fixed size (no resizing, no maximising) and the application icon, as the window manager sees
# them.
props=$(xprop -id "$window")
grep -q "program specified minimum size: 351 by 117" <<<"$props" || fail "no fixed size: $props"
grep -q "program specified maximum size: 351 by 117" <<<"$props" || fail "no fixed size: $props"
grep -q "_NET_WM_ICON(CARDINAL) = .*Icon (32 x 32):" <<<"$props" || fail "no 32 x 32 icon"

# Unticking "Auto-detect COM Port" enables the port box.
click_check_box
expect_line "cbPort.Enabled=true"

# Type COM3 over the port box's text and start the scan.
click_port_box
xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type COM3
click_button
expect_line "lbPrompt.Caption=Detecting..."
expect_line "lbPrompt.Caption=Found Corvane at COM3."

# Picking COM3 from the port box's drop-down list, over a text that names another port (one the
# list does not hold, so it opens at its top): the scan then finds the device on COM3 again.
click_port_box
xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type COM99
before=$(top_windows)
# list_shown: a window that was not there before is on the screen; its id in list.
list_shown() {
  list=$(comm -13 <(echo "$before") <(top_windows) | head -n 1)
  [ -n "$list" ] && xwininfo -id "$list" | grep -q "Map State: IsViewable"
}
list_gone() { ! xwininfo -id "$list" >/dev/null 2>&1; }
click 294 22  # the arrow at the right of the box
wait_for 10 "" list_shown || fail "the drop-down list did not open"
click 260 68  # the third row of the list, COM3
wait_for 10 "" list_gone || fail "the drop-down list stayed open"
click_button
expect_count "lbPrompt.Caption=Found Corvane at COM3." 2

# Ticking it again disables the port box.
click_check_box
expect_line "cbPort.Enabled=false"

mkdir -p "$artefacts"
xdotool mousemove 0 0
sleep 0.3
import -window root -crop 400x180+320+310 "$artefacts/detector-window.png" ||
  fail "no screenshot"
# The button's hint: shown about half a second after the pointer came to rest on the button,
# hidden again a few seconds later; no other control shows one. A hint is a window of its own.
hint_shown() {
  for id in $(top_windows); do
    [ "$id" = "$(printf '0x%x' "$window")" ] && continue
    xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && return 0
  done
  return 1
}
hint_shown && fail "a hint is shown before the pointer rests on a control"
xdotool mousemove --window "$window" 172 56
rested=$(date +%s%N)
wait_for 5 "" hint_shown || fail "the button showed no hint"
after_ms=$((($(date +%s%N) - rested) / 1000000))
[ "$after_ms" -ge 300 ] || fail "the hint came after ${after_ms} ms, not after about 500 ms"
import -window root -crop 400x180+320+310 "$artefacts/detector-hint.png" || fail "no screenshot"
hint_hidden() { ! hint_shown; }
wait_for 10 "" hint_hidden || fail "the hint did not hide again"
xdotool mousemove --window "$window" 40 22  # the check box, which has no hint
sleep 1.5  # three times the hint's delay: nothing may appear meanwhile
hint_shown && fail "the check box showed a hint"

# Closing the window ends the program.
"$closer" "$window" || fail "could not ask the window to close"
expect_end

# Closing the window during an automatic scan ends the program only once the scan has tried its
# remaining ports: it goes on from COM1 to the device on COM3 and reports it.
start_program
click_button
expect_line "cbPort.Text=COM1"
"$closer" "$window" || fail "could not ask the window to close"
expect_line "cbPort.Text=COM3"
expect_line "lbPrompt.Caption=Found Corvane at COM3."
expect_end
echo "PASS (screenshots: $artefacts/detector-window.png, detector-hint.png)"

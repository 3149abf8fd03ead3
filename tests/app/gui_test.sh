#!/bin/bash
# The detector's FLTK window on a virtual X server, driven like a user: it appears with the
# layout's title and client size, ticking the check box switches the port box, a scan with a
# simulated device on COM3 reports it, and closing the window ends the program. The program
# reports its controls' changes on stdout (CORVANE_VCL_TRACE=1); nothing is read from pixels.
# Screenshots are kept as artefacts.
#   gui_test.sh PROGRAM SIMULATOR CLOSER ARTEFACT-DIR
set -euo pipefail
# shellcheck disable=SC2034 # gui_lib.sh uses them
program=$1 simulator=$2 closer=$3 artefacts=$4
# shellcheck source=tests/app/gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
gui_setup xprop import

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

# Ticking it again disables the port box.
click_check_box
expect_line "cbPort.Enabled=false"

mkdir -p "$artefacts"
xdotool mousemove 0 0
sleep 0.3
import -window root -crop 400x180+320+310 "$artefacts/detector-window.png" ||
  fail "no screenshot"
# The button's hint, after resting the pointer on it.
xdotool mousemove --window "$window" 172 56
sleep 1
import -window root -crop 400x180+320+310 "$artefacts/detector-hint.png" || fail "no screenshot"

# Closing the window ends the program.
"$closer" "$window" || fail "could not ask the window to close"
expect_end
echo "PASS (screenshots: $artefacts/detector-window.png, detector-hint.png)"

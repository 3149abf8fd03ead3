#!/bin/bash
# The detector's FLTK window under a user's keys and clicks, on a virtual X server without a
# window manager, a silent device on COM1 (so a scan holds that port open for about a second):
#   - Escape, with the focus on the check box or in the port box, leaves the window open;
#   - Enter, keypad Enter and Space press "Detect Connection" when it has the focus;
#   - a second click on "Detect Connection" while the first scan has COM1 open starts a second
#     scan inside the first; both finish, the window still takes input, and it closes on request.
#   gui_input_test.sh PROGRAM SIMULATOR CLOSER
set -euo pipefail
# shellcheck disable=SC2034 # gui_lib.sh uses them
program=$1 simulator=$2 closer=$3
# shellcheck source=tests/app/gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
# shellcheck disable=SC2119 # no tools beyond the common ones
gui_setup

start_display
start_device 1 --mode silent
start_program
xdotool mousemove --window "$window" 5 5  # no window manager: keys go where the pointer is

# Escape with the focus on the first control, then in the port box.
xdotool key Escape
expect_window_alive "after Escape on the check box"
click_port_box
xdotool key Escape
expect_window_alive "after Escape in the port box"
expect_line "cbPort.Enabled=false"

# The keys that press a focused button. The tick has the focus after its click; Tab goes past
# the disabled port box to the button.
scans=0
for key in Return KP_Enter space; do
  click_check_box
  click_check_box
  xdotool key Tab "$key"
  scans=$((scans + 1))
  expect_count "lbPrompt.Caption=Detecting..." $scans
  expect_count "lbPrompt.Caption=Failed!" $scans 20
done

# A second click 0.1 to 1 s after the first: the scan's message handling takes it while COM1 is
# being tried, and a whole scan runs inside the first one.
for gap in 0.1 0.6 1.0; do
  click_button
  sleep "$gap"
  click_button
  scans=$((scans + 2))
  expect_count "lbPrompt.Caption=Failed!" $scans 30
  nesting=$(grep '^lbPrompt.Caption=' "$work/trace" | tail -n 4 | tr '\n' ' ')
  [ "$nesting" = "lbPrompt.Caption=Detecting... lbPrompt.Caption=Detecting... lbPrompt.Caption=Failed! lbPrompt.Caption=Failed! " ] ||
    fail "with $gap s between the clicks the second scan did not run inside the first: $nesting"
  expect_window_alive "after two clicks $gap s apart"
  expect_window_alive "after two clicks $gap s apart"
done

"$closer" "$window" || fail "could not ask the window to close"
expect_end
echo PASS

#!/bin/bash
# The detector's FLTK window ended by a signal, as a session's end or a kill ends it: SIGINT,
# SIGTERM or SIGHUP during a scan in its answer waits (a silent device on COM3) stops the scan
# once the port is closed again, and the program ends within a few seconds, status 0, with the
# port's line settings as the scan found them; the same signal while the window is idle ends it
# too.
#   gui_signal_test.sh PROGRAM SIMULATOR
set -euo pipefail
# shellcheck disable=SC2034 # gui_lib.sh uses them
program=$1 simulator=$2
# shellcheck source=tests/app/gui_lib.sh
source "$(dirname "$0")/gui_lib.sh"
gui_setup stty pgrep

# The settings of the device's port, in stty's own form.
settings() { stty -g -F "$work/com3"; }
port_changed() { [ "$(settings)" != "$1" ]; }

# signal_program SIGNAL: the signal to the program itself (start_program's process is timeout).
signal_program() {
  local pid
  pid=$(pgrep -P "$program_pid" | head -n 1) || fail "the program's process is gone"
  kill -s "$1" "$pid"
}

# expect_end_by SIGNAL: the program ends within 5 s of it, with status 0.
expect_end_by() {
  wait_for 5 "" has_ended "$program_pid" || fail "the program did not end within 5 s of SIG$1"
  local status=0
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "SIG$1 ended the program with status $status"
}

start_display
for signal in INT TERM HUP; do
  start_device 3 --mode silent
  # Settings a terminal has, unlike the raw ones of the scan.
  stty -F "$work/com3" sane 19200 -clocal
  found=$(settings)
  start_program
  click_button
  expect_line "cbPort.Text=COM3"
  # The attempt holds the port in its raw mode while it waits for an answer.
  wait_for 5 "$program_pid" port_changed "$found" || fail "the scan did not set up COM3"
  signal_program "$signal"
  expect_end_by "$signal"
  [ "$(count_lines "cbPort.Text=COM4")" -eq 0 ] || fail "the scan went on after SIG$signal"
  [ "$(settings)" = "$found" ] ||
    fail "SIG$signal left COM3 as '$(settings)', not as found: '$found'"
  sim_stop 3

  # Idle: no scan has run.
  start_program
  signal_program "$signal"
  expect_end_by "$signal"
done
echo "PASS"

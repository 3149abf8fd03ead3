# shellcheck shell=bash
# shellcheck disable=SC2154 # program and simulator are set by the test that sources this
# What the detector's window tests share: a virtual X server of their own, simulated devices,
# the program started with its trace on, and waits for what it reports. Sourced by the tests;
# they call gui_setup first and leave cleaning up to its exit trap.
#   needs: Xvfb xdotool xwininfo (and whatever gui_setup's caller names)

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

readonly title='Detect PC to Corvane Connection'

# gui_setup TOOL...: skips the test (status 77) unless every tool is installed; makes $work.
gui_setup() {
  local tool
  for tool in Xvfb xdotool xwininfo "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  work=$(mktemp -d)
  pids=()
  trap gui_cleanup EXIT
  # Under the address sanitizer: leaks of the system's GUI libraries are theirs, not ours.
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  export LSAN_OPTIONS="suppressions=$here/gui_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
}

gui_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sim_stop_all
  openbox_stop
  xvfb_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  echo "--- what the program reported:"
  cat "$work/trace" 2>/dev/null || true
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] || continue
    echo "--- $(basename "$log"):"
    cat "$log"
  done
  exit 1
}

# start_display: an X server of our own (its log: $work/xvfb.log).
start_display() { xvfb_start "$work" >/dev/null || fail "Xvfb did not start"; }

# start_device N [OPTION...]: a simulated device published as COMn in $work.
start_device() { sim_start "$simulator" "$work" "$@" || fail "the simulated device on COM$1 did not start"; }

# start_program: the detector on the port map in $work, reporting its controls' changes to
# $work/trace; sets program_pid and window (its window's id).
start_program() {
  COMM_PORT_DIR="$work" CORVANE_VCL_TRACE=1 CORVANE_HEADLESS='' timeout 120 "$program" \
    >"$work/trace" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  window=$(timeout 10 xdotool search --sync --name "^${title}\$" | head -n 1) ||
    fail "no window titled '$title'"
  [ -n "$window" ] || fail "no window titled '$title'"
}

# count_lines LINE: how often the program has reported exactly this line.
count_lines() { grep -cxF -- "$1" "$work/trace" || true; }

# expect_count LINE N [SECONDS]: waits (10 s unless told) until the program has reported this
# line at least N times.
expect_count() {
  wait_for "${3:-10}" "$program_pid" reported_at_least "$1" "$2" && return 0
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended while waiting for '$1'"
  fail "the program reported '$1' $(count_lines "$1") times, not $2"
}
# reported_at_least LINE N: the program has reported this line N times or more.
reported_at_least() { [ "$(count_lines "$1")" -ge "$2" ]; }

# expect_line LINE: waits up to 10 s for the program to report this line.
expect_line() { expect_count "$1" 1; }

# click X Y: a click of the first mouse button at client coordinates of the window.
click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1 2>"$work/click.err" ||
    fail "no click at $1,$2 in the window: $(cat "$work/click.err")"
}

# The controls' centres, in client coordinates of the layout.
click_check_box() { click 40 22; }
click_port_box() { click 260 22; }
click_button() { click 172 64; }

# The tick toggles the port box: a round trip through the window's input that shows it still
# takes input (and was not closed). Waits for the port box's new state.
expect_window_alive() {
  local before after
  before=$(count_lines "cbPort.Enabled=true")
  after=$(count_lines "cbPort.Enabled=false")
  click_check_box
  wait_for 10 "$program_pid" port_box_switched "$before" "$after" && return 0
  kill -0 "$program_pid" 2>/dev/null || fail "the window is gone ($*)"
  fail "the window takes no input any more ($*)"
}

# port_box_switched TRUE-COUNT FALSE-COUNT: the port box was switched since these counts.
port_box_switched() {
  [ "$(count_lines "cbPort.Enabled=true")" -gt "$1" ] ||
    [ "$(count_lines "cbPort.Enabled=false")" -gt "$2" ]
}

# expect_end: waits up to 10 s for the program to end, and wants exit status 0.
expect_end() {
  wait_for 10 "" has_ended "$program_pid" ||
    fail "the program did not end when its window was closed"
  local status=0
  wait "$program_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

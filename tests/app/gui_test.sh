#!/bin/bash
# The detector's FLTK window on a virtual X server, driven like a user: it appears with the
# layout's title and client size, ticking the check box switches the port box, a scan with a
# simulated device on COM3 reports it, and closing the window ends the program. The program
# reports its controls' changes on stdout (CORVANE_VCL_TRACE=1); nothing is read from pixels.
# Screenshots are kept as artefacts.
#   gui_test.sh PROGRAM SIMULATOR CLOSER ARTEFACT-DIR
set -euo pipefail
program=$1 simulator=$2 closer=$3 artefacts=$4
readonly title='Detect PC to Corvane Connection'

for tool in Xvfb xdotool xwininfo xprop import; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- what the program reported:"
  cat "$work/trace" 2>/dev/null || true
  if [ -s "$work/xvfb.log" ]; then
    echo "--- what the X server reported:"
    cat "$work/xvfb.log"
  fi
  exit 1
}

# Waits up to 10 s for a file to exist and not be empty.
await_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Waits up to 10 s for the program to report exactly this line.
expect_line() {
  for _ in $(seq 100); do grep -qxF -- "$1" "$work/trace" && return 0; sleep 0.1; done
  fail "the program never reported '$1'"
}

# The windows on the screen's root, one id a line, sorted.
top_windows() { xwininfo -root -children | awk '/^ +0x/ {print $1}' | sort; }

# Waits up to 10 s for the program to have reported this line this many times.
expect_count() {
  for _ in $(seq 100); do
    [ "$(grep -cxF -- "$1" "$work/trace")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "the program reported '$1' fewer than $2 times"
}

# A display of our own: the number is picked by the server. -noreset: by default the server
# resets whenever its last client leaves, and a client connecting during that reset is refused.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
await_file "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

"$simulator" --dir "$work" --port 3 --ready-file "$work/ready" >/dev/null &
pids+=($!)
await_file "$work/ready" || fail "the simulated device did not start"

# Under the address sanitizer: leaks of the system's GUI libraries are theirs, not ours.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/gui_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Starts the program, with its reports in a fresh trace; sets program_pid and window.
start_program() {
  COMM_PORT_DIR="$work" CORVANE_VCL_TRACE=1 CORVANE_HEADLESS='' timeout 60 "$program" \
    >"$work/trace" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  window=$(timeout 10 xdotool search --sync --name "^${title}\$" | head -n 1) ||
    fail "no window titled '$title'"
  [ -n "$window" ] || fail "no window titled '$title'"
}

# Waits up to 10 s for the program to end, and checks that it ended well.
expect_program_end() {
  for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not end $1"
  wait "$program_pid" || fail "the program ended with status $?"
}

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
xdotool mousemove --window "$window" 40 22 click 1
expect_line "cbPort.Enabled=true"

# Type COM3 over the port box's text and start the scan.
xdotool mousemove --window "$window" 260 22 click 1
xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type COM3
xdotool mousemove --window "$window" 172 64 click 1
expect_line "lbPrompt.Caption=Detecting..."
expect_line "lbPrompt.Caption=Found Corvane at COM3."

# Picking COM3 from the port box's drop-down list, over a text that names another port (one the
# list does not hold, so it opens at its top): the scan then finds the device on COM3 again.
xdotool mousemove --window "$window" 260 22 click 1
xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type COM99
before=$(top_windows)
xdotool mousemove --window "$window" 294 22 click 1  # the arrow at the right of the box
list=""
for _ in $(seq 100); do
  list=$(comm -13 <(echo "$before") <(top_windows) | head -n 1)
  [ -n "$list" ] && xwininfo -id "$list" | grep -q "Map State: IsViewable" && break
  list=""
  sleep 0.1
done
[ -n "$list" ] || fail "the drop-down list did not open"
xdotool mousemove --window "$window" 260 68 click 1  # the third row of the list, COM3
for _ in $(seq 100); do xwininfo -id "$list" >/dev/null 2>&1 || break; sleep 0.1; done
xwininfo -id "$list" >/dev/null 2>&1 && fail "the drop-down list stayed open"
xdotool mousemove --window "$window" 172 64 click 1
expect_count "lbPrompt.Caption=Found Corvane at COM3." 2

# Ticking it again disables the port box.
xdotool mousemove --window "$window" 40 22 click 1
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
for _ in $(seq 40); do hint_shown && break; sleep 0.05; done
hint_shown || fail "the button showed no hint"
after_ms=$((($(date +%s%N) - rested) / 1000000))
[ "$after_ms" -ge 300 ] || fail "the hint came after ${after_ms} ms, not after about 500 ms"
import -window root -crop 400x180+320+310 "$artefacts/detector-hint.png" || fail "no screenshot"
for _ in $(seq 100); do hint_shown || break; sleep 0.1; done
hint_shown && fail "the hint did not hide again"
xdotool mousemove --window "$window" 40 22  # the check box, which has no hint
sleep 1.5  # three times the hint's delay: nothing may appear meanwhile
hint_shown && fail "the check box showed a hint"

# Closing the window ends the program.
"$closer" "$window" || fail "could not ask the window to close"
expect_program_end "when its window was closed"

# Closing the window during an automatic scan ends the program only once the scan has tried its
# remaining ports: it goes on from COM1 to the device on COM3 and reports it.
start_program
xdotool mousemove --window "$window" 172 64 click 1
expect_line "cbPort.Text=COM1"
"$closer" "$window" || fail "could not ask the window to close"
expect_line "cbPort.Text=COM3"
expect_line "lbPrompt.Caption=Found Corvane at COM3."
expect_program_end "after its scan"
echo "PASS (screenshots: $artefacts/detector-window.png, detector-hint.png)"

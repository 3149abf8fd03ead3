#!/bin/bash
# ./dev.sh start as a newcomer runs it: it installs what the window needs (nothing, when that is
# there), builds the two programs and no test or benchmark, and shows the window. Without a
# display it says how to try the demo on a virtual display and how to scan from the command
# line, and ends with status 1. Prints how long it took to the window.
#   tests/dev/start_test.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
cd "$src"
readonly title='Detect PC to Corvane Connection'
work=$(mktemp -d)
start_pid=
cleanup() {
  [ -z "$start_pid" ] || kill "$start_pid" 2>/dev/null || true
  xvfb_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# No display. COMM_PORT_DIR: an empty port map, although nothing is scanned.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY COMM_PORT_DIR="$work" ./dev.sh start >"$work/out" 2>"$work/err" ||
  status=$?
[ "$status" -eq 1 ] || fail "without a display: status $status, not 1: $(cat "$work/out" "$work/err")"
for hint in "No display (DISPLAY is not set)" "xvfb-run -a ./dev.sh demo" \
  "build/app/app/corvane-detect --verbose"; do
  grep -qF -- "$hint" "$work/err" || fail "without a display it does not say '$hint': $(cat "$work/err")"
done
echo "ok: without a display, status 1 and the hints: $(tr '\n' ' ' <"$work/err")"

# What was built: the two programs, no test and no benchmark.
for program in build/app/app/DetectPC2CorvaneConnection build/app/app/corvane-detect; do
  [ -x "$program" ] || fail "$program was not built"
done
grep -qx 'CORVANE_BUILD_TESTS:BOOL=OFF' build/app/CMakeCache.txt || fail "build/app builds the tests"
grep -qx 'CORVANE_BUILD_BENCH:BOOL=OFF' build/app/CMakeCache.txt ||
  fail "build/app builds the benchmarks"
[ ! -e build/app/tests ] || fail "build/app holds tests"
echo "ok: build/app holds the two programs, no test or benchmark"

# With a display: the window.
xvfb_start "$work" || fail "Xvfb did not start"
started=$(now_us)
COMM_PORT_DIR="$work" ./dev.sh start >"$work/window.log" 2>&1 &
start_pid=$!  # dev.sh execs the window program: this is its process
window=$(timeout 120 xdotool search --sync --name "^${title}\$" 2>/dev/null | head -n 1) || true
[ -n "$window" ] || fail "no window titled '$title': $(cat "$work/window.log")"
ms=$((($(now_us) - started) / 1000))
printf 'ok: the window is shown, %d.%03d s after ./dev.sh start\n' $((ms / 1000)) $((ms % 1000))
[ "$(cat "/proc/$start_pid/comm" 2>/dev/null)" = "DetectPC2Corvan" ] ||
  fail "./dev.sh start did not become the window program"
kill "$start_pid"
wait "$start_pid" 2>/dev/null || true
start_pid=
echo PASS

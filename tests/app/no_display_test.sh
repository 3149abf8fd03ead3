#!/bin/bash
# The window program started where there is no display, as from a terminal on a server: it
# says so in one line on stderr and ends at once with a non-zero status, whether DISPLAY is
# unset or empty or CORVANE_HEADLESS asks for the native window. Asked for the headless
# backend, it runs without a window (it then has no input and runs until it is killed). Its
# --help and --version need no display: they answer on stdout and exit.
#   no_display_test.sh PROGRAM VERSION
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
program=$1 version=$2
work=$(mktemp -d)
headless_pid=
cleanup() {
  [ -n "$headless_pid" ] && kill "$headless_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# name|environment for env (-u NAME unsets it)
while IFS='|' read -r name environment; do
  status=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY -u CORVANE_HEADLESS $environment COMM_PORT_DIR="$work" \
    timeout 10 "$program" </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -ne 124 ] || fail "$name: the program was still running after 10 s"
  [ "$status" -ne 0 ] || fail "$name: the program ended with status 0"
  [ ! -s "$work/out" ] || fail "$name: it wrote to stdout: $(cat "$work/out")"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$name: not one line on stderr: $(cat "$work/err")"
  grep -q '^DetectPC2CorvaneConnection: .*display' "$work/err" ||
    fail "$name: the line does not say that the display is missing: $(cat "$work/err")"
  echo "$name: status $status, $(cat "$work/err")"
done <<'TABLE'
DISPLAY unset|
DISPLAY empty|DISPLAY=
native window asked for|CORVANE_HEADLESS=0
TABLE

# The conventional arguments, where no display is: arguments|status|stdout (a line of it)|stderr
# (the start of its first line)
while IFS='|' read -r arguments expected_status expected_out expected_err; do
  status=0
  # shellcheck disable=SC2086 # the arguments are words of our own table
  env -u DISPLAY -u WAYLAND_DISPLAY -u CORVANE_HEADLESS COMM_PORT_DIR="$work" \
    timeout 10 "$program" $arguments </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq "$expected_status" ] || fail "$arguments: status $status, not $expected_status"
  if [ -n "$expected_out" ]; then
    grep -qxF -- "$expected_out" "$work/out" ||
      fail "$arguments: '$expected_out' is not a line of its output: $(cat "$work/out")"
  else
    [ ! -s "$work/out" ] || fail "$arguments: it wrote to stdout: $(cat "$work/out")"
  fi
  if [ -n "$expected_err" ]; then
    head -n 1 "$work/err" | grep -qF -- "$expected_err" ||
      fail "$arguments: stderr does not say '$expected_err': $(cat "$work/err")"
  else
    [ ! -s "$work/err" ] || fail "$arguments: it wrote to stderr: $(cat "$work/err")"
  fi
  echo "$arguments: status $status"
done <<TABLE
--version|0|DetectPC2CorvaneConnection $version|
--help|0|  -h, --help   show this text|
-h|0|  --version    show the version|
--version --|0|DetectPC2CorvaneConnection $version|
--bogus|2||DetectPC2CorvaneConnection: unknown argument '--bogus'
-- --help|2||DetectPC2CorvaneConnection: takes no arguments, not '--help'
--|1||DetectPC2CorvaneConnection: no display
TABLE

# A command line it cannot use is said in two lines, as corvane-detect says it: what is wrong,
# then where the usage is; nothing more.
for arguments in "--bogus" "-- --help"; do
  # shellcheck disable=SC2086 # the arguments are words of our own
  env -u DISPLAY timeout 10 "$program" $arguments </dev/null >/dev/null 2>"$work/err" || true
  [ "$(sed -n '2,$p' "$work/err")" = "Try 'DetectPC2CorvaneConnection --help'." ] ||
    fail "$arguments: stderr is not the complaint and the one line after it: $(cat "$work/err")"
done
echo "a command line it cannot use: two lines on stderr, the second pointing at --help"

# Asked for, the headless backend shows its window's start-up state and keeps running.
env -u DISPLAY CORVANE_HEADLESS=1 CORVANE_VCL_TRACE=1 COMM_PORT_DIR="$work" \
  timeout 60 "$program" </dev/null >"$work/headless" 2>&1 &
headless_pid=$!
wait_for 10 "$headless_pid" grep -qxF 'btCheck.Caption=Detect Connection' "$work/headless" ||
  fail "headless: the window's start-up state was not reported: $(cat "$work/headless")"
kill -0 "$headless_pid" 2>/dev/null || fail "headless: the program ended: $(cat "$work/headless")"
echo PASS

#!/usr/bin/env bash
# The two examples against a simulated Corvane device on a pseudo-terminal: the probe finds it
# on COM3 and reports a missing COM5; the line monitor sends a probe and prints the answer's
# OnRxChar, which reached it through its own poll() loop.
#
#   tests/examples/examples_test.sh PROBE LINE_MONITOR CORVANE_SIM
#
# Used by ctest on the tree's build and by tests/packaging/consumer_test.sh on a program built
# against the installed package. Never opens a serial port of the machine: COM names go through
# COMM_PORT_DIR to the simulated device's pseudo-terminal.
set -euo pipefail
probe=${1:?the probe program} monitor=${2:?the line monitor program} sim=${3:?corvane-sim}

dir=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || wait "$sim_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
"$sim" --dir "$dir" --port 3 --ready-file "$dir/ready" >"$dir/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$dir/ready" ] && break
  sleep 0.05
done
[ -e "$dir/ready" ] || { cat "$dir/sim.log"; echo "FAIL  the simulated device did not start"; exit 1; }
export COMM_PORT_DIR=$dir
failures=0
# check WHAT EXPECTED_STATUS EXPECTED_TEXT COMMAND...: the command's status and a line it prints.
check() {
  local what=$1 status=$2 text=$3 rc=0
  shift 3
  timeout 30 "$@" >"$dir/out" 2>&1 || rc=$?
  if [ "$rc" -eq "$status" ] && grep -qxF "$text" "$dir/out"; then
    echo "ok    $what"
  else
    echo "FAIL  $what: status $rc (wanted $status), no line '$text' in:"
    sed 's/^/  /' "$dir/out"
    failures=$((failures + 1))
  fi
}
check "probe finds the device on COM3" 0 "Found Corvane at COM3." "$probe" COM3
check "probe reports a port that is not there" 2 \
  "COM5:Error accessing specified device (Error: 2) " "$probe" COM5
check "line monitor prints the answer's OnRxChar" 0 "RxChar 1: #" \
  "$monitor" COM3 --send '?' --seconds 1
[ $failures -eq 0 ] || { echo "FAILED: $failures check(s)"; exit 1; }
echo "PASS"

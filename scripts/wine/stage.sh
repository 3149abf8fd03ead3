#!/usr/bin/env bash
# shellcheck disable=SC2034 # checks.sh uses the paths set here
# The Windows stage proper, run by scripts/wine/test-windows.sh inside a private mount namespace:
#   stage.sh WORK X64_BUILD LINUX_BUILD INSTALLERS
# WORK is the folder for the prefix, logs and artefacts; X64_BUILD the mingw-x64 build folder;
# LINUX_BUILD the native build with corvane-sim, corvane-detect (the parity runs) and the
# modem-line shim; INSTALLERS the folder with the two MSIs (packaging/windows-msi.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/wine/lib.sh
. "$here/lib.sh"

[ $# -eq 4 ] || die "usage: stage.sh WORK X64_BUILD LINUX_BUILD INSTALLERS"
work=$(realpath -m "$1") x64=$(realpath -m "$2") linux=$(realpath -m "$3")
installers=$(realpath -m "$4")
sim=$linux/tools/corvane-sim/corvane-sim
linux_detect=$linux/app/corvane-detect
modem_shim=$linux/tests/windows/libcorvane_modem_lines.so
art=$work/artefacts
mkdir -p "$art"
export STEP_TIMES=$art/times.txt SIM_LOG_DIR=$art
: >"$STEP_TIMES"

# Ends what this run started and is still running: its simulators, Xvfb, the server.
cleanup() {
  local pids
  wine_server_stop
  sim_stop_all
  openbox_stop
  xvfb_stop
  pids=$(jobs -pr)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
wine_session_begin "$work"

. "$here/checks.sh"
run_checks

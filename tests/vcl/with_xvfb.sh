#!/bin/bash
# Runs a command with DISPLAY set to a virtual X server of its own, which ends with it.
# -noreset: the server would otherwise reset when its last client leaves and refuse whoever
# connects meanwhile.
#   with_xvfb.sh COMMAND [ARGUMENT]...
set -euo pipefail
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
DISPLAY=":$(cat "$work/display")"
export DISPLAY
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/../app/gui_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
timeout 60 "$@"

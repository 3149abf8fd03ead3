#!/bin/bash
# Runs a command with DISPLAY set to a virtual X server of its own, which ends with it.
#   with_xvfb.sh COMMAND [ARGUMENT]...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../../scripts/lib.sh"
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed"; exit 77; }
work=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$work"' EXIT
xvfb_start "$work" || exit 1
export LSAN_OPTIONS="suppressions=$here/../app/gui_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
timeout 60 "$@"

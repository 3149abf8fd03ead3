#!/usr/bin/env bash
# Runs one command in the Wine test environment, for looking into a failure by hand:
#   scripts/wine/run.sh WORK COMMAND...
# WORK is the folder of the prefix (e.g. build/windows/wine); the command finds $WINE,
# $WINEPREFIX and a running server, and no COM port is mapped: map them with
#   ln -s /dev/pts/N "$WINEPREFIX/dosdevices/comN"
# Example:
#   scripts/wine/run.sh build/windows/wine \
#     bash -c '"$WINE" build/windows/x64/tests/windows/winprobe.exe port-missing COM1'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 WORK COMMAND..." >&2; exit 2; }
# shellcheck source=scripts/wine/lib.sh
. "$here/lib.sh"
# This script again, inside the private mount namespace.
if ! in_private_namespace; then
  private_namespace_command
  exec "${private_ns[@]}" "$0" "$@"
fi
work=$(realpath -m "$1")
shift
mkdir -p "$work"
trap wine_server_stop EXIT
trap 'exit 143' TERM INT HUP
wine_session_begin "$work"
"$@"

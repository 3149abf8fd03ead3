#!/bin/bash
# Prints "WIDTH HEIGHT LEFT TOP" of the outer frame round an X window, as the X server has it:
# the top-level window that holds it (the window manager's frame; the window itself when there
# is no window manager), border included.
#   x11_frame.sh WINDOW-ID
set -euo pipefail
w=$1
root=$(xwininfo -root | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p')
for _ in $(seq 10); do
  parent=$(xwininfo -tree -id "$w" | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
  [ "$parent" = "$root" ] && break
  w=$parent
done
info=$(xwininfo -id "$w")
field() { sed -n "s/^ *$1: *\(-\{0,1\}[0-9]*\)$/\1/p" <<<"$info"; }
border=$(field 'Border width')
echo "$(($(field Width) + 2 * border)) $(($(field Height) + 2 * border))" \
  "$(($(field 'Absolute upper-left X') - border)) $(($(field 'Absolute upper-left Y') - border))"

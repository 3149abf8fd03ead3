#!/bin/bash
# corvane-detect's progress line as a user sees it: the program run in a terminal (tmux) against
# simulated devices, a silent one on COM2 (a second of waiting) and an answering one on COM3, the
# screen read back while it runs and after it ended. On a terminal stderr says which port is
# tried, n of N, and the line is gone once the result is printed; stderr that is no terminal
# gets nothing, and neither does a --quiet run. --all shows the line of --parallel.
#   progress_test.sh PROGRAM SIMULATOR
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
# shellcheck source=tests/app/terminal_lib.sh
. "$(dirname "$0")/terminal_lib.sh"
program=$(realpath "$1") simulator=$(realpath "$2")
command -v tmux >/dev/null || { echo "SKIP: needs tmux for a terminal to run in"; exit 77; }
work=$(mktemp -d)
cleanup_more() { sim_stop_all; }
trap terminal_cleanup EXIT

# The program by its name on PATH, so that a command line fits the terminal's width.
mkdir "$work/ports" "$work/bin"
ln -s "$program" "$work/bin/corvane-detect"
sim_start "$simulator" "$work/ports" 2 --mode silent || fail "no simulated device on COM2"
sim_start "$simulator" "$work/ports" 3 --mode answer || fail "no simulated device on COM3"

terminal_start "$work" 100 \
  "env -i HOME=$work HISTFILE=/dev/null TERM=xterm PATH=$work/bin:/usr/bin:/bin \
   COMM_PORT_DIR=$work/ports bash --norc --noprofile -i"
shown() { screen | grep -qF -- "$1"; }
shown_line() { screen | grep -qxF -- "$1"; }
keys "PS1='> '; cd '$work'" Enter
keys "clear" Enter
wait_for 10 "" shown_line ">" || fail "no prompt"

# run ARGUMENTS: the program started at the prompt, its status printed after it.
run() {
  keys -l "corvane-detect $1; echo \"status=\$?\""
  keys Enter
}
# The status line, not the command line that prints it.
ended() { wait_for 30 "" bash -c "tmux -S '$socket' capture-pane -p -t 0 | grep -qE '^status=[0-9]+\$'" ||
  fail "'$1' did not end"; }
# expect_lines LINE...: after the command line, the screen holds exactly these lines.
expect_lines() {
  local got
  got=$(screen | sed -n '2,$p' | grep -v '^> *$' | grep .) || true
  [ "$got" = "$(printf '%s\n' "$@")" ] || fail "expected the lines: $(printf '[%s] ' "$@")"
}

# The window's scan, one port after the other: COM2's wait is shown as it happens.
run ""
wait_for 10 "" shown "corvane-detect: trying COM2 (2 of 16)" ||
  fail "no progress line for COM2 while it was tried"
ended ""
expect_lines "Found Corvane at COM3." "status=0"
echo "ok: the progress line names COM2 (2 of 16) while it is tried, and is gone after the result"
clear_screen

# With --verbose each line of stdout starts clean, the progress line wiped before it.
run "-v"
ended "-v"
expect_lines "COM1: no such port" 'COM2: opened, no answer to "?" or "M"' "COM3: found" \
  "Found Corvane at COM3." "status=0"
echo "ok: --verbose lines and the progress line do not mix"
clear_screen

# All ports at once: how many are done.
run "--parallel"
wait_for 10 "" shown "corvane-detect: trying COM1 to COM16 at once (" ||
  fail "no progress line for --parallel"
ended "--parallel"
expect_lines "Found Corvane at COM3." "status=0"
echo "ok: --parallel shows how many ports are done, and the line is gone after the result"
clear_screen

# --all --path: the same line while every port is tried; stdout, what "$(...)" takes, holds
# the path alone.
run "-a --path"
wait_for 10 "" shown "corvane-detect: trying COM1 to COM16 at once (" ||
  fail "no progress line for --all"
ended "-a --path"
expect_lines "$work/ports/com3" "status=0"
echo "ok: --all --path shows the progress line on stderr, and prints the path alone"
clear_screen

# stderr that is no terminal gets nothing, not even a line end.
run "2>stderr"
ended "2>stderr"
expect_lines "Found Corvane at COM3." "status=0"
[ ! -s "$work/stderr" ] || fail "stderr, a file, received: $(od -c "$work/stderr" | head -n 3)"
echo "ok: stderr that is a file receives nothing"
clear_screen

# --quiet: nothing at all while it runs, nothing after it but the status.
run "-q"
if wait_for 2 "" shown "trying"; then fail "--quiet showed a progress line"; fi
ended "-q"
expect_lines "status=0"
echo "ok: --quiet shows no progress line and prints nothing"
echo PASS

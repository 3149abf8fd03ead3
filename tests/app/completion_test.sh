#!/bin/bash
# corvane-detect's bash completion as a user meets it: an interactive bash in a terminal (tmux)
# that has loaded the completion file, a line typed and the Tab key pressed, the screen read
# back. --port offers the COM names of the port map (COMM_PORT_DIR), and every option of the
# help text is offered.
#   completion_test.sh PROGRAM COMPLETION_FILE
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
program=$1 completion=$2
command -v tmux >/dev/null || { echo "SKIP: needs tmux for a terminal to type into"; exit 77; }
work=$(mktemp -d)
socket=$work/tmux.socket
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  # The server may still be removing its socket.
  rm -rf "$work" 2>/dev/null || { sleep 1 && rm -rf "$work"; }
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- the terminal:"
  screen
  exit 1
}

# The program by its name on PATH, and a port map with COM3 and COM12 (files: --list opens
# nothing, and nothing here is opened).
mkdir "$work/bin" "$work/ports"
ln -s "$(realpath "$program")" "$work/bin/corvane-detect"
for n in 3 12; do
  : >"$work/device$n"
  ln -s "$work/device$n" "$work/ports/com$n"
done

tmux -S "$socket" new-session -d -x 160 -y 40 \
  "env -i HOME=$work HISTFILE=/dev/null TERM=xterm PATH=$work/bin:/usr/bin:/bin \
   COMM_PORT_DIR=$work/ports \
   bash --norc --noprofile -i"
screen() { tmux -S "$socket" capture-pane -p -N -t 0; }
keys() { tmux -S "$socket" send-keys -t 0 "$@"; }
# shown TEXT: the terminal shows TEXT somewhere.
shown() { screen | grep -qF -- "$1"; }
keys "PS1='> '; source '$completion'" Enter
keys "clear" Enter
wait_for 10 "" shown "> " || fail "no prompt"

# type_and_expect TYPED KEYS EXPECTED: types TYPED, presses KEYS (Tab or "Tab Tab"), expects
# EXPECTED on the screen, then clears the line and the screen.
type_and_expect() {
  local typed=$1 expected=$3 key
  keys -l "$typed"
  for key in $2; do
    keys "$key"
    sleep 0.2
  done
  wait_for 10 "" shown "$expected" || fail "'$typed' and $2: '$expected' is not shown"
  keys C-u "clear" Enter
  wait_for 10 "" bash -c "[ \"\$(tmux -S '$socket' capture-pane -p -t 0 | grep -c .)\" -le 1 ]" ||
    fail "the screen was not cleared"
  echo "ok: '$typed' + $2 shows '$expected'"
}

# typed|keys|what the terminal then shows
while IFS='|' read -r typed pressed expected; do
  type_and_expect "$typed" "$pressed" "$expected"
done <<'TABLE'
corvane-detect --vers|Tab|> corvane-detect --version 
corvane-detect --par|Tab|> corvane-detect --parallel 
corvane-detect --pat|Tab|> corvane-detect --path 
corvane-detect --al|Tab|> corvane-detect --all 
corvane-detect --us|Tab|> corvane-detect --usb 
corvane-detect --port C|Tab|> corvane-detect --port COM
corvane-detect --port COM|Tab Tab|COM12
corvane-detect --port COM1|Tab|> corvane-detect --port COM12 
corvane-detect --port=COM3|Tab|> corvane-detect --port=COM3 
corvane-detect --port=COM1|Tab|> corvane-detect --port=COM12 
corvane-detect --json --l|Tab|> corvane-detect --json --list 
TABLE
# A path after --port is completed as a file name.
type_and_expect "corvane-detect --port $work/device1" Tab "> corvane-detect --port $work/device12 "

# After "--" nothing is offered: Tab leaves the line as it is.
keys -l "corvane-detect -- --vers"
keys Tab
sleep 0.5
shown "> corvane-detect -- --version" && fail "an option was offered after --"
keys C-u "clear" Enter
sleep 0.2

# Every option the help text names is offered for "-".
keys -l "corvane-detect -"
keys Tab Tab
options=$("$program" --help | grep -oE '^  (-h, )?--?[a-z]*' | grep -oE -- '--?[a-z]*')
[ -n "$options" ] || fail "no option found in the help text"
for option in $options; do
  wait_for 5 "" bash -c "tmux -S '$socket' capture-pane -p -t 0 | grep -qE -- '(^| )$option( |\$)'" ||
    fail "the help text's option $option is not offered"
done
echo "ok: every option of the help text is offered: $(echo "$options" | tr '\n' ' ')"
echo PASS

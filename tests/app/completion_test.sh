#!/bin/bash
# corvane-detect's bash completion as a user meets it: an interactive bash in a terminal (tmux)
# that has loaded the completion file, a line typed and the Tab key pressed, the screen read
# back. --port offers the COM names of the port map (COMM_PORT_DIR), and every option of the
# help text is offered.
#   completion_test.sh PROGRAM COMPLETION_FILE
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
# shellcheck source=tests/app/terminal_lib.sh
. "$(dirname "$0")/terminal_lib.sh"
program=$1 completion=$2
command -v tmux >/dev/null || { echo "SKIP: needs tmux for a terminal to type into"; exit 77; }
work=$(mktemp -d)
trap terminal_cleanup EXIT

# The program by its name on PATH, and a port map with COM3 and COM12 (files: --list opens
# nothing, and nothing here is opened).
mkdir "$work/bin" "$work/ports"
ln -s "$(realpath "$program")" "$work/bin/corvane-detect"
for n in 3 12; do
  : >"$work/device$n"
  ln -s "$work/device$n" "$work/ports/com$n"
done

terminal_start "$work" 160 \
  "env -i HOME=$work HISTFILE=/dev/null TERM=xterm PATH=$work/bin:/usr/bin:/bin \
   COMM_PORT_DIR=$work/ports \
   bash --norc --noprofile -i"
# shown TEXT: the terminal shows TEXT somewhere.
shown() { screen_with_blanks | grep -qF -- "$1"; }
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
  clear_screen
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
corvane-detect --qu|Tab|> corvane-detect --quiet 
corvane-detect -p COM1|Tab|> corvane-detect -p COM12 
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
options=$("$program" --help | grep -oE '^  (-[a-z], )?--?[a-z]*' | grep -oE -- '--?[a-z]*')
[ -n "$options" ] || fail "no option found in the help text"
for option in $options; do
  wait_for 5 "" bash -c "tmux -S '$socket' capture-pane -p -t 0 | grep -qE -- '(^| )$option( |\$)'" ||
    fail "the help text's option $option is not offered"
done
echo "ok: every option of the help text is offered: $(echo "$options" | tr '\n' ' ')"
echo PASS

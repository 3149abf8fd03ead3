# shellcheck shell=bash
# A terminal for a test to type into, as a user does: a tmux server of the test's own, on a
# socket in the test's work folder, its one pane read back as the screen shows it. Sourced by
# the terminal tests after scripts/lib.sh; terminal_start starts it, the EXIT trap
# (terminal_cleanup, and before it the test's own cleanup_more when it defines one) ends it and
# removes the work folder.

# terminal_start WORK COLUMNS COMMAND: the terminal, COLUMNS wide and 40 lines high, running
# COMMAND, its socket in the folder WORK.
terminal_start() {
  terminal_work=$1 socket=$1/tmux.socket
  tmux -S "$socket" new-session -d -x "$2" -y 40 "$3"
}
terminal_cleanup() {
  [ -n "${socket:-}" ] && { tmux -S "$socket" kill-server 2>/dev/null || true; }
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  [ -n "${terminal_work:-}" ] || return 0
  # The server may still be removing its socket.
  rm -rf "$terminal_work" 2>/dev/null || { sleep 1 && rm -rf "$terminal_work"; }
}
# What the pane shows; screen_with_blanks keeps the blanks at the end of each line.
screen() { tmux -S "$socket" capture-pane -p -t 0; }
screen_with_blanks() { tmux -S "$socket" capture-pane -p -N -t 0; }
keys() { tmux -S "$socket" send-keys -t 0 "$@"; }
fail() {
  echo "FAIL: $*"
  echo "--- the terminal:"
  screen
  exit 1
}
# clear_screen: the line typed so far dropped and the screen cleared, down to the prompt.
clear_screen() {
  keys C-u "clear" Enter
  wait_for 10 "" bash -c "[ \"\$(tmux -S '$socket' capture-pane -p -t 0 | grep -c .)\" -le 1 ]" ||
    fail "the screen was not cleared"
}

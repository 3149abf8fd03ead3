# shellcheck shell=bash
# Shell functions for running the Windows build under Wine. Sourced by scripts/wine/*.sh.
#
# Everything Wine runs must live in a private mount namespace whose /dev holds no serial
# devices: Wine maps COM1 to /dev/ttyS0 on its own, and on the machines we test on that is the
# kernel console. The scripts enter that namespace one way, through private_namespace_command;
# private_dev then builds that /dev there, and nothing leaks back to the machine.

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

# private_namespace_command: sets private_ns to the words that run a command in a mount
# namespace of its own with private propagation: `"${private_ns[@]}" COMMAND...`. It needs
# root: anyone else goes through sudo, asked here in the foreground (a command started as a job
# could not ask), keeping the variables that steer the Windows stage.
private_namespace_command() {
  private_ns=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "needs root or sudo for its private mount namespace"
    sudo -v || die "sudo refused: the private mount namespace needs root"
    private_ns=(sudo --preserve-env=CORVANE_WINE_ONLY --preserve-env=CORVANE_WINE_FONTS
      --preserve-env=CI)
  fi
  command -v unshare >/dev/null || die "unshare (util-linux) is not installed"
  private_ns+=(unshare -m --propagation private --)
}

# quietly LOG COMMAND...: runs the command with stdin from /dev/null and its output into LOG.
quietly() {
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1
}

# private_dev DIR: replaces /dev of this mount namespace by a tmpfs (mounted on DIR first) that
# holds only what Wine and the simulators need, and no ttyS*, ttyUSB*, ttyACM* or console.
private_dev() {
  local dir=$1 node
  mkdir -p "$dir"
  mount -t tmpfs -o mode=755,size=64k corvane-dev "$dir"
  for node in null zero full random urandom tty; do
    [ -e "/dev/$node" ] || continue
    touch "$dir/$node"
    mount --bind "/dev/$node" "$dir/$node"
  done
  for node in pts shm; do
    [ -d "/dev/$node" ] || continue
    mkdir "$dir/$node"
    mount --rbind "/dev/$node" "$dir/$node"
  done
  ln -s pts/ptmx "$dir/ptmx"
  ln -s /proc/self/fd "$dir/fd"
  ln -s /proc/self/fd/0 "$dir/stdin"
  ln -s /proc/self/fd/1 "$dir/stdout"
  ln -s /proc/self/fd/2 "$dir/stderr"
  mount --rbind "$dir" /dev
  check_private_dev
}

# Refuses to go on while any real serial device or the console is reachable.
check_private_dev() {
  local found
  found=$(find /dev -maxdepth 1 \( -name 'ttyS*' -o -name 'ttyUSB*' -o -name 'ttyACM*' \
    -o -name 'console' -o -name 'ttyAMA*' \) -print -quit 2>/dev/null)
  [ -z "$found" ] || die "refusing to run Wine: $found is reachable"
}

# The Wine environment of a test run. WINEPREFIX must be set by the caller.
wine_env() {
  export WINEARCH=win64
  # -all alone would hide a missing DLL (exit 53 with no word); err+module names it.
  export WINEDEBUG=-all,err+module
  # No Mono or Gecko installer dialogs; a crash exits (code 5) instead of starting the debugger.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  # The 64-bit loader itself, not Debian's wrapper script (which looks for wine32 first).
  WINE=/usr/lib/wine/wine64
  [ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine || true)
  [ -n "$WINE" ] || die "wine is not installed (apt-get install wine64)"
  WINESERVER=/usr/lib/wine/wineserver
  [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || true)
  [ -n "$WINESERVER" ] || die "wineserver is not installed"
  export WINE WINESERVER WINELOADER=$WINE
}

# wine_server_start: one server for the whole run, in the foreground (a daemonised server
# takes a pty as its controlling terminal) and with stdio on /dev/null (Wine's helper
# processes inherit it and would hold our pipes open).
# The server gets a process group of its own: a signal to ours (timeout, Ctrl-C) must leave it
# alive until wine_server_stop has ended every Wine process through it, or they would hang on.
wine_server_start() {
  set -m
  "$WINESERVER" -f -p </dev/null >/dev/null 2>&1 &
  WINESERVER_PID=$!
  set +m
  # A client started before the server listens would start a server of its own: wait until
  # the server holds its socket.
  wait_for 5 "$WINESERVER_PID" holds_a_socket "$WINESERVER_PID" && return 0
  has_ended "$WINESERVER_PID" && die "wineserver did not start"
  die "wineserver did not listen within 5 s"
}

# holds_a_socket PID: process PID has a socket open.
holds_a_socket() {
  find "/proc/$1/fd" -lname 'socket:*' -print -quit 2>/dev/null | grep -q .
}

# wine_server_stop: ends the server and every Wine process of this prefix.
wine_server_stop() {
  [ -n "${WINESERVER_PID:-}" ] || return 0
  timeout --foreground 20 "$WINESERVER" -k >/dev/null 2>&1 || true
  timeout --foreground 10 tail --pid="$WINESERVER_PID" -f /dev/null 2>/dev/null ||
    kill -9 "$WINESERVER_PID" 2>/dev/null || true
  WINESERVER_PID=
}

# wine_run SECONDS EXE ARGS...: runs a Windows program, never longer than SECONDS.
wine_run() {
  local limit=$1
  shift
  timeout --foreground -k 5 "$limit" "$WINE" "$@"
}

# map_com N TARGET: COMn of the prefix names TARGET (a pty, or a link to one).
map_com() {
  ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
}

# unmap_coms: no COM port at all, including the ones Wine mapped itself.
unmap_coms() {
  rm -f "$WINEPREFIX"/dosdevices/com*
}

# in_private_namespace: whether this script runs in a mount namespace other than its parent's.
# What private_namespace_command starts runs straight under unshare, which hands its own process
# over to it, so its parent is still outside. A namespace we may not read counts as outside.
in_private_namespace() {
  local own parent
  own=$(readlink /proc/self/ns/mnt) && parent=$(readlink "/proc/$PPID/ns/mnt" 2>/dev/null) &&
    [ -n "$parent" ] && [ "$own" != "$parent" ]
}

# wine_session_begin WORK: inside the private namespace, makes the private /dev
# (WORK/dev), the prefix (WORK/prefix, created headless on first use), starts the one server of
# the run, warms it up and removes every COM link. The caller traps EXIT to
# wine_server_stop.
wine_session_begin() {
  local work=$1
  in_private_namespace || die "Wine runs only in a private mount namespace"
  timed "private /dev" private_dev "$work/dev"
  # CORVANE_WINE_FONTS=hidden: Wine without its own fonts and without the Liberation fonts, as
  # the Wine packages are installed without their recommendations; shows what the fonts change
  # (the caption check fails). Use a prefix of its own: Wine keeps a cache of the fonts it saw.
  if [ "${CORVANE_WINE_FONTS:-}" = hidden ]; then
    local fonts
    for fonts in /usr/share/wine/fonts /usr/share/fonts/truetype/liberation \
      /usr/share/fonts/truetype/liberation2 /usr/share/fonts/opentype/urw-base35 \
      /usr/share/fonts/type1/urw-base35; do
      [ ! -d "$fonts" ] || mount -t tmpfs -o mode=755,size=4k corvane-no-fonts "$fonts"
    done
  fi
  export WINEPREFIX=$work/prefix
  wine_env
  unset DISPLAY WAYLAND_DISPLAY
  # A server left over from an interrupted run of this prefix would see the machine's /dev.
  if [ -d "$WINEPREFIX" ]; then timeout --foreground 20 "$WINESERVER" -k >/dev/null 2>&1 || true; fi
  mkdir -p "$WINEPREFIX"
  timed "wineserver start" wine_server_start
  if [ ! -f "$WINEPREFIX/.update-timestamp" ]; then
    timed "prefix creation" \
      quietly "$work/wineboot.log" timeout --foreground 180 "$WINE" wineboot -i ||
      { cat "$work/wineboot.log"; die "creating the Wine prefix failed"; }
  fi
  # The first program also starts Wine's own services; their stdio stays on /dev/null.
  timed "warm-up" quietly /dev/null timeout --foreground -k 5 60 "$WINE" cmd /c exit 0 || true
  # From here on only the links we make name a COM port.
  unmap_coms
}

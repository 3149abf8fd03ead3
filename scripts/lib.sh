# shellcheck shell=bash
# What the project's shell scripts share, each job written once: dying with a message, running
# as root, installing Debian packages, named and timed steps, waiting for a file, a virtual X
# server of our own and simulated devices. Sourced by dev.sh, bench/run.sh, scripts/wine/,
# scripts/qemu/, packaging/ and the shell tests:
#   . "$(dirname "$0")/../scripts/lib.sh"    (the path from the sourcing script)
# Every process started here is ended by its own process id, never by name: other people's
# servers and simulators may run on the same machine.

# die MESSAGE...: the message on stderr, named after the script, and exit status 1.
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# as_root COMMAND...: runs a command as root, through sudo for anyone else.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "$1 needs root: run as root or install sudo" >&2
    return 1
  fi
}

# install_packages PACKAGE...: installs with apt-get those Debian packages that are missing.
install_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${missing[*]}"
  as_root apt-get update -qq &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
}

# add_architectures ARCH...: lets dpkg install packages of these architectures beside the host's
# (multiarch); the package lists are read again for a new one.
add_architectures() {
  local added=0 arch
  for arch in "$@"; do
    [ "$arch" = "$(dpkg --print-architecture)" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    echo "== adding the architecture $arch"
    as_root dpkg --add-architecture "$arch" || return 1
    added=1
  done
  [ $added -eq 0 ] || as_root apt-get update -qq
}

# now_us: microseconds since the epoch, without starting a process.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# timed NAME COMMAND...: runs one named step, prints how long it took and appends
# "seconds<TAB>name" to $STEP_TIMES when that is set. Keeps the command's status; the command
# runs where `set -e` does not apply, so it must return its own failures.
timed() {
  local name=$1 start rc=0 ms
  shift
  start=$(now_us)
  "$@" || rc=$?
  ms=$((($(now_us) - start) / 1000))
  if [ -n "${STEP_TIMES:-}" ]; then
    printf '%d.%03d\t%s%s\n' $((ms / 1000)) $((ms % 1000)) "$name" \
      "$([ $rc -eq 0 ] || echo " (exit $rc)")" >>"$STEP_TIMES"
  fi
  printf -- '-- %s: %d.%03d s%s\n' "$name" $((ms / 1000)) $((ms % 1000)) \
    "$([ $rc -eq 0 ] || echo ", exit $rc")"
  return $rc
}

# wait_for SECONDS PID COMMAND...: runs COMMAND every 50 ms until it succeeds (status 0). Gives
# up (status 1) after SECONDS (whole seconds), or as soon as process PID has ended ("" watches
# no process).
wait_for() {
  local deadline=$(($(now_us) + $1 * 1000000)) pid=$2
  shift 2
  until "$@"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      "$@"
      return
    fi
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# has_ended PID: process PID has ended (or was never there).
has_ended() { ! kill -0 "$1" 2>/dev/null; }

# wait_for_file FILE [SECONDS [PID]]: waits (10 s unless told) for FILE to exist and not to be
# empty; gives up early when process PID ends.
wait_for_file() { wait_for "${2:-10}" "${3:-}" test -s "$1"; }

# xvfb_start DIR: a virtual X server of our own, 1024 x 768 in 24 bits, with DISPLAY exported
# for it; its process id in xvfb_pid, its messages in DIR/xvfb.log. The server picks a free
# display number itself and writes it to us (-displayfd), so other X servers on the machine are
# no obstacle. -noreset: the server would otherwise reset when its last client leaves and refuse
# whoever connects meanwhile.
xvfb_start() {
  local dir=$1
  rm -f "$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset </dev/null \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! wait_for_file "$dir/display" 10 "$xvfb_pid"; then
    echo "Xvfb did not start:"
    cat "$dir/xvfb.log"
    xvfb_stop
    return 1
  fi
  DISPLAY=":$(cat "$dir/display")"
  export DISPLAY
}

# xvfb_stop: ends the server xvfb_start started, if any.
xvfb_stop() {
  [ -n "${xvfb_pid:-}" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  unset DISPLAY
}

# openbox_start DIR: the Openbox window manager on $DISPLAY with its stock configuration (Alt+F4
# closes a window) and nothing of the user's: its home, configuration and log in DIR. Its process
# id in openbox_pid; returns once it manages the screen (10 s at the most).
openbox_start() {
  local dir=$1
  mkdir -p "$dir"
  XDG_CONFIG_HOME=$dir XDG_CACHE_HOME=$dir HOME=$dir openbox --sm-disable </dev/null \
    >"$dir/openbox.log" 2>&1 &
  openbox_pid=$!
  wait_for 10 "$openbox_pid" window_manager_running && return 0
  echo "Openbox did not start:"
  cat "$dir/openbox.log"
  openbox_stop
  return 1
}

# window_manager_running: a window manager has announced itself on the display.
window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# openbox_stop: ends the window manager openbox_start started, if any.
openbox_stop() {
  [ -n "${openbox_pid:-}" ] || return 0
  kill "$openbox_pid" 2>/dev/null || true
  wait "$openbox_pid" 2>/dev/null || true
  openbox_pid=
}

# The simulated devices running, by COM number: their process ids and port folders.
declare -gA sim_pids=() sim_dirs=()

# sim_start PROGRAM DIR N [OPTION...]: a simulated device (tools/corvane-sim, PROGRAM) published
# as DIR/comN, the port map that COMM_PORT_DIR=DIR reads; returns once it is ready (10 s at
# the most). Its output is appended to $SIM_LOG_DIR/sim-comN.log when that is set (and shown
# when it does not start); otherwise its stdout is dropped.
sim_start() {
  local program=$1 dir=$2 n=$3 log=/dev/null
  shift 3
  [ -z "${SIM_LOG_DIR:-}" ] || log=$SIM_LOG_DIR/sim-com$n.log
  rm -f "$dir/com$n" "$dir/ready$n"
  (
    if [ -n "${SIM_LOG_DIR:-}" ]; then exec >>"$log" 2>&1; else exec >/dev/null; fi
    exec "$program" --dir "$dir" --port "$n" --ready-file "$dir/ready$n" "$@" </dev/null
  ) &
  sim_pids[$n]=$!
  sim_dirs[$n]=$dir
  wait_for_file "$dir/ready$n" 10 "${sim_pids[$n]}" && return 0
  echo "the simulated device on COM$n did not start"
  [ -z "${SIM_LOG_DIR:-}" ] || cat "$log"
  return 1
}

# sim_stop N: ends the simulated device on COMn and removes its link.
sim_stop() {
  local n=$1
  [ -n "${sim_pids[$n]:-}" ] || return 0
  kill "${sim_pids[$n]}" 2>/dev/null || true
  wait "${sim_pids[$n]}" 2>/dev/null || true
  rm -f "${sim_dirs[$n]}/com$n" "${sim_dirs[$n]}/ready$n"
  unset "sim_pids[$n]" "sim_dirs[$n]"
}

# sim_stop_all: ends every simulated device sim_start started.
sim_stop_all() {
  local n
  for n in "${!sim_pids[@]}"; do sim_stop "$n"; done
}

#!/usr/bin/env bash
# The checks that run inside the Wine guest, started by its init from the data disk that
# scripts/qemu/test-wine-guest.sh made. Each line of the result starts with "corvane-guest:", so
# the stage finds them in the console; the artefacts go to /data/out.
#
# The data disk (/data):
#   bin/i686, bin/x64    the Windows programs and test programs of the two builds
#   bin/linux            corvane-sim, the Linux corvane-detect, uart_loopback
#   tests-ARCH.txt       the build's test programs as ctest runs them: PROGRAM.exe|ARG|...
#   files/               what the tests read from the source tree, at its place below $SOURCE_DIR
#   settings             SOURCE_DIR (the source tree's path the tests were built with),
#                        CORVANE_GUEST_ARCHS (the builds to check), CORVANE_GUEST_ONLY
#   scan-scenarios.txt   the scan scenarios of the Windows stage (scripts/wine/checks.sh)
#
# The guest's UARTs (16550A, the kernel's 8250 driver), as QEMU wires them:
#   ttyS0  the console: this script's output
#   ttyS1  the device line: COM3 (and COM12); its far end is ttyS2
#   ttyS2  the far end, where corvane-sim plays the device; hidden from Wine (no COM name
#          reaches it: its node is moved out of /dev)
#   ttyS3  a quiet line with nothing on its far end: COM4; in loopback for the modem-line tests
# More ports, where a scan scenario needs them, are ptys served by corvane-sim in the guest.
set -uo pipefail
# shellcheck source=/dev/null
. /data/settings
out=/data/out
bin=/data/bin
ports=/tmp/ports
line_far=/run/line-far
mkdir -p "$out" "$ports"
failures=()

say() { echo "corvane-guest: $*"; }

# await TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds; gives up after TENTHS.
await() {
  local tries=$1
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}
alive() { kill -0 "$1" 2>/dev/null; }
ready() { [ -s "$1" ] || ! alive "$2"; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# check ARCH NAME COMMAND...: one named check; its output goes to the console, indented.
# CORVANE_GUEST_ONLY="check_component ..." runs only the checks named there (for a look by hand).
check() {
  local arch=$1 name=$2 start status=0
  shift 2
  if [ -n "${CORVANE_GUEST_ONLY:-}" ] && [[ " $CORVANE_GUEST_ONLY " != *" $1 "* ]]; then
    return 0
  fi
  start=$(now_ms)
  "$@" 2>&1 | sed 's/^/    /' || status=$?
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  if [ $status -eq 0 ]; then
    say "PASS $arch $name ($(($(now_ms) - start)) ms)"
  else
    say "FAIL $arch $name ($(($(now_ms) - start)) ms)"
    failures+=("$arch $name")
  fi
}

# --- The serial lines ------------------------------------------------------------------------

# Only our links name COM ports: the console and the far end leave /dev.
prepare_lines() {
  local type
  for type in 1 2 3; do
    [ "$(cat /sys/class/tty/ttyS$type/type)" = 4 ] || { say "ttyS$type is no 16550A"; return 1; }
  done
  mknod "$line_far" c "$((0x$(stat -c '%t' /dev/ttyS2)))" "$((0x$(stat -c '%T' /dev/ttyS2)))"
  rm -f /dev/ttyS0 /dev/ttyS2 /dev/console
  ls /dev/ttyS*
}

# device_start MODE: corvane-sim on the far end of the device line.
device_pid=
device_start() {
  rm -f /tmp/device.ready
  "$bin/linux/corvane-sim" --attach "$line_far" --mode "$1" --ready-file /tmp/device.ready \
    --log "$out/device-$1.log" >/dev/null 2>&1 &
  device_pid=$!
  if ! { await 100 ready /tmp/device.ready $device_pid && alive $device_pid; }; then
    say "no device ($1)"
    return 1
  fi
}
device_stop() {
  [ -n "$device_pid" ] || return 0
  kill "$device_pid" 2>/dev/null
  wait "$device_pid" 2>/dev/null
  device_pid=
}

# A simulated device on a pty of the guest, published as $ports/comN.
declare -A pty_pids=()
pty_start() {
  local n=$1 mode=$2
  rm -f "$ports/com$n" "/tmp/ready$n"
  "$bin/linux/corvane-sim" --dir "$ports" --port "$n" --mode "$mode" \
    --ready-file "/tmp/ready$n" >/dev/null 2>&1 &
  pty_pids[$n]=$!
  if ! { await 100 ready "/tmp/ready$n" "${pty_pids[$n]}" && alive "${pty_pids[$n]}"; }; then
    say "no pty device on COM$n"
    return 1
  fi
}
devices_stop() {
  local n
  device_stop
  for n in "${!pty_pids[@]}"; do kill "${pty_pids[$n]}" 2>/dev/null; done
  for n in "${!pty_pids[@]}"; do wait "${pty_pids[$n]}" 2>/dev/null; done
  pty_pids=()
}

# --- Wine --------------------------------------------------------------------------------------

# wine_use ARCH: the prefix and loader of that build; COM1..COM16 name $ports/comN, as on the
# host, and nothing else names a COM port.
wine_use() {
  export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  if [ "$1" = i686 ]; then
    export WINEPREFIX=/opt/wine/win32 WINEARCH=win32
    WINE=/usr/lib/wine/wine
  else
    export WINEPREFIX=/opt/wine/win64 WINEARCH=win64
    WINE=/usr/lib/wine/wine64
  fi
  exe=$bin/$1
  rm -f "$WINEPREFIX"/dosdevices/com*
  local n
  for n in $(seq 1 16); do ln -sfn "$ports/com$n" "$WINEPREFIX/dosdevices/com$n"; done
}

server_pid=
server_start() {
  /usr/lib/wine/wineserver -f -p </dev/null >/dev/null 2>&1 &
  server_pid=$!
  timeout 60 "$WINE" cmd /c exit 0 </dev/null >/dev/null 2>&1
}
server_stop() {
  [ -n "$server_pid" ] || return 0
  timeout 20 /usr/lib/wine/wineserver -k >/dev/null 2>&1
  wait "$server_pid" 2>/dev/null
  server_pid=
}

wine_run() {
  local limit=$1
  shift
  timeout -k 5 "$limit" "$WINE" "$@" </dev/null
}

# wine_process NAME: the process id of the Wine process running NAME, once it runs.
wine_process() {
  local proc
  for proc in /proc/[0-9]*; do
    case $(readlink "$proc/exe" 2>/dev/null) in */wine*) ;; *) continue ;; esac
    tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | grep -qF "$1" && { echo "${proc#/proc/}"; return; }
  done
  return 1
}

detect_running() {
  pid=$(wine_process corvane-detect.exe)
  [ -n "$pid" ]
}

# The programs run as processes of their build's width: the ELF class of the Wine process that
# runs corvane-detect.exe (1: 32-bit, 2: 64-bit).
check_width() {
  local want=$1 class
  pid=''
  wine_run 60 "$exe/corvane-detect.exe" --wait=30 --port COM20 >/dev/null 2>&1 &
  await 100 detect_running
  class=$(od -An -tu1 -j4 -N1 "/proc/$pid/exe" 2>/dev/null | tr -d ' ')
  echo "corvane-detect.exe runs in $(readlink "/proc/$pid/exe"), ELF class $class"
  kill "$pid" 2>/dev/null
  wait
  echo "%PROCESSOR_ARCHITECTURE%: $(wine_run 30 cmd /c echo %PROCESSOR_ARCHITECTURE% | tr -d '\r')"
  [ -n "$pid" ] && [ "$class" = "$want" ]
}

# Every test program of the build, as ctest runs them (tests-ARCH.txt: the program and its
# arguments); winprobe and comm_win32_tests need the ports: they are checks of their own below.
check_unit_tests() {
  local rc=0 line name test args
  while IFS= read -r line; do
    IFS='|' read -r -a args <<<"$line"
    test=${args[0]}
    args=("${args[@]:1}")
    name=${test%.exe}
    case $name in winprobe | comm_win32_tests) continue ;; esac
    if [ ${#args[@]} -eq 0 ]; then args=(--gtest_color=no); fi
    if wine_run 300 "$exe/tests/$test" "${args[@]}" >"$out/$arch-$name.log" 2>&1; then
      echo "ok   $name: $(tr -d '\r' <"$out/$arch-$name.log" | grep -E '^\[  PASSED  \]' | head -n 1 |
        grep . || tr -d '\r' <"$out/$arch-$name.log" | tail -n 1)"
    else
      echo "FAIL $name ${args[*]}"
      tr -d '\r' <"$out/$arch-$name.log" | grep -E '^\[  FAILED  \]|Failure|error' | head -n 20
      rc=1
    fi
  done <"/data/tests-$arch.txt"
  return $rc
}

probe() { wine_run 30 "$exe/tests/winprobe.exe" "$@"; }

# The machinery on the real line: unmapped names stay closed, the UART answers as COM3 and as
# \\.\COM12, and Wine's comm-event wait works there as it never does on a pty.
check_machinery() {
  local rc=0 n
  for n in 1 2 20; do probe port-missing "COM$n" || rc=1; done
  device_start answer || return 1
  ln -sfn /dev/ttyS1 "$ports/com3"
  ln -sfn /dev/ttyS1 "$ports/com12"
  probe port-answer COM3 || rc=1
  probe port-answer '\\.\COM12' || rc=1
  probe port-events COM3 || rc=1
  rm -f "$ports/com3" "$ports/com12"
  devices_stop
  return $rc
}

# comm_win32_tests on the UARTs: the device on COM3 and COM12, the quiet line COM4 (silent and
# for the line settings), a regular file on COM7, COM9 mapped to nothing, COM20 not mapped.
# Then the loopback cases, with COM4 held in loopback.
check_component() {
  local rc=0 loop_pid
  device_start answer || return 1
  ln -sfn /dev/ttyS1 "$ports/com3"
  ln -sfn /dev/ttyS1 "$ports/com12"
  ln -sfn /dev/ttyS3 "$ports/com4"
  echo "not a serial device" >/tmp/regular-file
  ln -sfn /tmp/regular-file "$ports/com7"
  local roles=(CORVANE_TEST_COM_ANSWER=3 CORVANE_TEST_COM_HIGH=12 CORVANE_TEST_COM_SILENT=4
    CORVANE_TEST_COM_UART=4 CORVANE_TEST_COM_FILE=7 CORVANE_TEST_COM_DANGLING=9
    CORVANE_TEST_COM_UNMAPPED=20 CORVANE_TEST_MODEM_LINES=1)
  env "${roles[@]}" timeout -k 5 240 "$WINE" "$exe/tests/comm_win32_tests.exe" --gtest_color=no \
    "--gtest_output=xml:Z:$out/$arch-comm_win32_tests.xml" </dev/null \
    >"$out/$arch-comm_win32_tests.log" 2>&1 || rc=1
  tr -d '\r' <"$out/$arch-comm_win32_tests.log" |
    grep -E '^\[ *(OK|FAILED|SKIPPED|PASSED) *\]|Failure|Expected|Which is|actual|error' | head -n 80
  devices_stop
  rm -f "$ports/com3" "$ports/com12" "$ports/com7"

  "$bin/linux/uart_loopback" /dev/ttyS3 >/tmp/loopback.out 2>&1 &
  loop_pid=$!
  await 50 grep -q '^loopback' /tmp/loopback.out
  cat /tmp/loopback.out
  env CORVANE_TEST_COM_LOOP=4 timeout -k 5 120 "$WINE" "$exe/tests/comm_win32_tests.exe" \
    --gtest_color=no '--gtest_filter=*WineUartLoop*' \
    "--gtest_output=xml:Z:$out/$arch-comm_win32_tests-loopback.xml" </dev/null \
    >"$out/$arch-comm_win32_tests-loopback.log" 2>&1 || rc=1
  kill $loop_pid 2>/dev/null
  wait $loop_pid 2>/dev/null
  tr -d '\r' <"$out/$arch-comm_win32_tests-loopback.log" |
    grep -E '^\[ *(OK|FAILED|SKIPPED|PASSED) *\]|Failure|Expected|Which is|actual|error' | head -n 60
  rm -f "$ports/com4"
  return $rc
}

# --- The scan scenarios ------------------------------------------------------------------------

# scan_place DEVICES ARGS EXPECTED: the device that goes on the UART: the one the scan must find,
# else the first one that is not a file.
scan_place() {
  local devices=$1 expected=$2 device first=
  for device in $devices; do
    [ "${device#*:}" = file ] && continue
    [ -n "$first" ] || first=${device%%:*}
    if [ "$expected" = "Found Corvane at COM${device%%:*}." ]; then
      echo "${device%%:*}"
      return
    fi
  done
  echo "$first"
}

# scan_run SIDE ARGS...: one corvane-detect run; prints "<status>|<last line>".
scan_run() {
  local side=$1 result status=0
  shift
  if [ "$side" = linux ]; then
    result=$(COMM_PORT_DIR=$ports timeout -k 5 60 "$bin/linux/corvane-detect" "$@" </dev/null \
      2>>"$out/scan-linux.stderr") || status=$?
  else
    result=$(wine_run 60 "$exe/corvane-detect.exe" "$@" 2>>"$out/scan-$arch.stderr") ||
      status=$?
  fi
  printf '%s|%s' "$status" "$(printf '%s' "$result" | tr -d '\r' | tail -n 1)"
}

# The scenarios of the Windows stage, the device that the scan must find (or the first one) on
# the real UART and the others on ptys; this build's detector and, in the first build's pass,
# the Linux one, each in order and with --parallel, must give the expected line and status.
check_scan() {
  local rc=0 name devices args expected status uart device n what side mode got verdict line
  local report=$out/scan-$arch.txt
  : >"$report"
  while IFS='|' read -r name devices args expected status; do
    uart=$(scan_place "$devices" "$expected")
    for device in $devices; do
      n=${device%%:*} what=${device#*:}
      if [ "$what" = file ]; then
        echo "not a serial device" >"/tmp/file$n"
        ln -sfn "/tmp/file$n" "$ports/com$n"
      elif [ "$n" = "$uart" ]; then
        device_start "$what" || rc=1
        ln -sfn /dev/ttyS1 "$ports/com$n"
      else
        pty_start "$n" "$what" || rc=1
      fi
    done
    line="" verdict=ok
    for side in $scan_sides; do
      for mode in "" --parallel; do
        # shellcheck disable=SC2086 # the table's words
        got=$(scan_run "$side" $mode $args)
        line+=" | $side${mode:+ $mode}: ${got#*|} [${got%%|*}]"
        [ "$got" = "$status|$expected" ] || verdict=WRONG
      done
    done
    [ $verdict = ok ] || rc=1
    echo "$verdict $name (UART: COM${uart:-none})$line" | tee -a "$report"
    devices_stop
    rm -f "$ports"/com* /tmp/file*
  done </data/scan-scenarios.txt
  return $rc
}

# --- The window --------------------------------------------------------------------------------

readonly title="Detect PC to Corvane Connection"

xvfb_pid=
# The window on a virtual X server: the captions fit, a click on "Detect Connection" finds the
# device on COM3 (the UART), Alt+F4 ends the program with status 0.
check_window() {
  local rc=0 wid app_pid origin found=
  device_start answer || return 1
  ln -sfn /dev/ttyS1 "$ports/com3"
  server_stop
  if [ -z "$xvfb_pid" ]; then
    Xvfb :7 -screen 0 1024x768x24 -nolisten tcp -noreset </dev/null >"$out/xvfb.log" 2>&1 &
    xvfb_pid=$!
  fi
  export DISPLAY=:7
  await 100 xdpyinfo >/dev/null 2>&1
  server_start
  timeout -k 5 180 "$WINE" "$exe/DetectPC2CorvaneConnection.exe" </dev/null \
    >"$out/$arch-window.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 300); do
    wid=$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  if [ -z "$wid" ]; then
    echo "no window titled \"$title\" within 30 s"
    rc=1
  else
    probe window "$title" | tee "$out/$arch-window-layout.txt" || rc=1
    probe captions "$title" | tee "$out/$arch-window-captions.txt" || rc=1
    grep -q '^window .*client=351x117' "$out/$arch-window-layout.txt" ||
      { echo "the client area is not 351x117"; rc=1; }
    origin=$(grep '^window ' "$out/$arch-window-layout.txt" | tr ' ' '\n' | sed -n 's/^origin=//p')
    xdotool mousemove $((${origin%,*} + 100 + 72)) $((${origin#*,} + 52 + 12)) click 1
    for _ in $(seq 200); do
      probe window "$title" >"$out/$arch-window-after.txt" 2>&1
      if grep -q 'class=Static.*text="Found Corvane at COM3."' "$out/$arch-window-after.txt" &&
        grep -q 'class=ComboBox.*text="COM3"' "$out/$arch-window-after.txt"; then
        found=1
        break
      fi
      sleep 0.1
    done
    if [ -n "$found" ]; then
      echo "after the click: $(grep -o 'text="Found Corvane at COM3."' "$out/$arch-window-after.txt")"
    else
      echo "within 20 s the window did not show \"Found Corvane at COM3.\" and COM3:"
      cat "$out/$arch-window-after.txt"
      rc=1
    fi
    probe captions "$title" >"$out/$arch-window-captions-after.txt" ||
      { cat "$out/$arch-window-captions-after.txt"; rc=1; }
    xdotool windowfocus --sync "$wid" key alt+F4
  fi
  local status=0
  wait $app_pid || status=$?
  [ $status -eq 0 ] || { echo "the program ended with status $status after Alt+F4"; rc=1; }
  # The window comes last: no Wine server is needed after it.
  server_stop
  unset DISPLAY
  devices_stop
  rm -f "$ports/com3"
  return $rc
}

# --- The run -----------------------------------------------------------------------------------

say "begin"
# What the tests read from the source tree, at the path they were built with.
(cd /data/files && find . -type f) | while read -r file; do
  mkdir -p "$(dirname "$SOURCE_DIR/$file")"
  cp "/data/files/$file" "$SOURCE_DIR/$file"
done
prepare_lines || failures+=("the guest's UARTs")
# The Linux detector's side of the scan scenarios runs in the first build's pass only.
scan_sides="linux windows"
for arch in ${CORVANE_GUEST_ARCHS:-i686 x64}; do
  [ -d "$bin/$arch" ] || continue
  start=$(now_ms)
  wine_use "$arch"
  server_start
  say "$arch: Wine server up after $(($(now_ms) - start)) ms"
  if [ "$arch" = i686 ]; then width=1; else width=2; fi
  check "$arch" "process width" check_width "$width"
  check "$arch" "test programs" check_unit_tests
  check "$arch" "machinery on the UART" check_machinery
  check "$arch" "component on the UART" check_component
  check "$arch" "scan scenarios" check_scan
  scan_sides=windows
  check "$arch" "window" check_window
  server_stop
done
[ -z "$xvfb_pid" ] || kill "$xvfb_pid"
if [ ${#failures[@]} -eq 0 ]; then
  say "end 0"
else
  say "failed: ${failures[*]}"
  say "end 1"
fi

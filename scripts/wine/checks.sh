# shellcheck shell=bash
# The checks of the Windows stage. Sourced by stage.sh, which has set up the namespace, the
# prefix and the server, and defined: work, x64, sim, linux_detect, modem_shim, art.
# shellcheck disable=SC2154

failures=()

# check NAME COMMAND...: one named check; a failure is recorded and the run goes on.
# CORVANE_WINE_ONLY="check_window ..." runs only the checks named there (for a look by hand).
check() {
  local name=$1
  shift
  if [ -n "${CORVANE_WINE_ONLY:-}" ] && [[ " $CORVANE_WINE_ONLY " != *" $1 "* ]]; then
    return 0
  fi
  echo "== $name"
  if timed "$name" "$@"; then
    echo "   PASS $name"
  else
    echo "   FAIL $name"
    failures+=("$name")
  fi
}

# need FILE...: fails the check, naming what is missing, unless every file exists.
need() {
  local file missing=0
  for file in "$@"; do
    [ -e "$file" ] || { echo "missing: $file"; missing=1; }
  done
  return $missing
}

# start_sim N MODE [OPTION...]: a simulated device on COMn, published as $ports/comN. The
# Windows side reaches the same link through the prefix's dosdevices/comN.
start_sim() {
  local n=$1 mode=$2
  shift 2
  rm -f "$ports/com$n" "$ports/ready$n"
  "$sim" --dir "$ports" --port "$n" --mode "$mode" --ready-file "$ports/ready$n" "$@" \
    </dev/null >>"$art/sim-com$n.log" 2>&1 &
  sim_pids[$n]=$!
  for _ in $(seq 1 300); do
    [ -s "$ports/ready$n" ] && return 0
    kill -0 "${sim_pids[$n]}" 2>/dev/null || break
    sleep 0.01
  done
  echo "simulator for COM$n did not come up:"
  cat "$art/sim-com$n.log"
  return 1
}

stop_sim() {
  local n=$1
  [ -n "${sim_pids[$n]:-}" ] || return 0
  kill "${sim_pids[$n]}" 2>/dev/null || true
  wait "${sim_pids[$n]}" 2>/dev/null || true
  unset "sim_pids[$n]"
  rm -f "$ports/com$n" "$ports/ready$n"
}

stop_sims() {
  local n
  for n in "${!sim_pids[@]}"; do stop_sim "$n"; done
}

# COM1..COM16 of the prefix name $ports/comN, exactly the port map the Linux build reads
# through COMM_PORT_DIR; COM20 is left unmapped.
map_ports() {
  local n
  for n in $(seq 1 16); do map_com "$n" "$ports/com$n"; done
}

probe() { wine_run 30 "$x64/tests/wine/winprobe.exe" "$@" </dev/null; }

# The machinery itself: no port reaches the machine, a mapped port reaches its pty.
check_machinery() {
  local n rc=0
  need "$x64/tests/wine/winprobe.exe" "$sim" "$modem_shim" || return 1
  # Unmapped (COM20) and mapped to nothing (COM1..COM4: the numbers Wine would map itself).
  for n in 1 2 3 4 20; do probe port-missing "COM$n" || rc=1; done
  start_sim 3 answer || return 1
  start_sim 12 answer || return 1
  probe port-answer 'COM3' || rc=1
  probe port-answer '\\.\COM12' || rc=1
  # As on Windows, a number above 9 needs the device namespace prefix.
  probe port-missing 'COM12' || rc=1
  # Wine's comm-event wait fails at once on a bare pty; the shim gives the pty modem lines.
  probe port-events 'COM3' || echo "   (as expected: no line events on a bare pty under Wine)"
  CORVANE_MODEM_LINES=on LD_PRELOAD=$modem_shim probe port-events 'COM3' || rc=1
  stop_sims
  return $rc
}

# comm_win32_tests PASS MODEM_LINES: the component's tests on the Win32 services, once, with the
# modem-line shim preloaded: answering (on) or only counting (observe: Wine as it is).
comm_win32_tests() {
  local pass=$1 lines=$2 count=$art/modem-status-reads-$1.txt
  rm -f "$count"
  env CORVANE_TEST_COM_ANSWER=3 CORVANE_TEST_COM_HIGH=12 CORVANE_TEST_COM_SILENT=5 \
    CORVANE_TEST_COM_FILE=7 CORVANE_TEST_COM_DANGLING=9 CORVANE_TEST_COM_UNMAPPED=20 \
    CORVANE_TEST_MODEM_LINES="$([ "$lines" = on ] && echo 1 || echo 0)" \
    CORVANE_TEST_WAIT_COUNT_FILE="Z:$count" \
    CORVANE_MODEM_LINES="$lines" CORVANE_MODEM_LINES_COUNT="$count" LD_PRELOAD="$modem_shim" \
    timeout --foreground -k 5 120 "$WINE" "$x64/tests/wine/comm_win32_tests.exe" \
    "--gtest_output=xml:Z:$art/comm_win32_tests-$pass.xml" </dev/null
}

# The component on the real Win32 serial services: devices on COM3, COM12 (answering) and COM5
# (silent), a regular file on COM7, COM9 mapped to nothing, COM20 not mapped at all. Twice: as
# Wine is (no line events on a pty), and with modem lines (line events arrive).
check_component() {
  local rc=0
  need "$x64/tests/wine/comm_win32_tests.exe" "$sim" "$modem_shim" || return 1
  start_sim 3 answer && start_sim 12 answer && start_sim 5 silent || return 1
  echo "not a serial device" >"$ports/regular-file"
  ln -sfn "$ports/regular-file" "$ports/com7"
  comm_win32_tests plain observe || rc=1
  comm_win32_tests modem-lines on || rc=1
  stop_sims
  rm -f "$ports/com7" "$ports/regular-file"
  return $rc
}

# The component's unit tests (recording fake) and every other ctest test of the Windows build,
# each run through Wine, the toolchain's cross-compiling emulator.
check_ctest() {
  local rc=0
  need "$x64/CTestTestfile.cmake" || return 1
  timeout --foreground -k 10 300 ctest --test-dir "$x64" --output-on-failure --no-tests=error \
    -j2 --timeout 120 --output-junit "$art/ctest-junit.xml" </dev/null >"$art/ctest.log" 2>&1 ||
    rc=$?
  # The summary always, every line of a failed test when one failed.
  if [ $rc -eq 0 ]; then
    grep -E 'tests passed|Total Test time' "$art/ctest.log"
  else
    cat "$art/ctest.log"
  fi
  return $rc
}

# The same scan scenarios on the Linux build (COMM_PORT_DIR) and the Windows build (the
# prefix's COM links, which name the same links): name|devices|arguments|result line|status.
# Devices: N:MODE (a simulator on COMn), N:file (a regular file on COMn).
scan_scenarios() {
  cat <<'TABLE'
no device at all|||Failed!|1
device on COM3|3:answer||Found Corvane at COM3.|0
device on COM12 (device namespace)|12:answer||Found Corvane at COM12.|0
silent COM1, wrong answer on COM2, device on COM4|1:silent 2:other 4:answer||Found Corvane at COM4.|0
device answering only the second probe|5:answer-m||Found Corvane at COM5.|0
answer followed by more bytes|6:more||Found Corvane at COM6.|0
regular file on COM2, device on COM3|2:file 3:answer||Found Corvane at COM3.|0
one port named, device there|7:answer|--port COM7|Found Corvane at COM7.|0
one port named in lower case|12:answer|--port com12|Found Corvane at COM12.|0
one port named, device elsewhere|3:answer|--port COM5|Failed!|1
port number 0|3:answer|--port COM0|Failed!|1
device on COM16, the last one tried|16:answer||Found Corvane at COM16.|0
TABLE
}

# scan_run SIDE ARGS...: one corvane-detect run; prints "<status>|<result line>".
scan_run() {
  local side=$1 out status=0
  shift
  if [ "$side" = linux ]; then
    out=$(COMM_PORT_DIR=$ports timeout --foreground -k 5 60 "$linux_detect" "$@" </dev/null \
      2>>"$art/scan-linux.stderr") || status=$?
  else
    out=$(env -u COMM_PORT_DIR timeout --foreground -k 5 60 "$WINE" \
      "$x64/app/corvane-detect.exe" "$@" </dev/null 2>>"$art/scan-windows.stderr") || status=$?
  fi
  out=$(printf '%s' "$out" | tr -d '\r' | tail -n 1)
  printf '%s|%s' "$status" "$out"
}

check_scan_parity() {
  local rc=0 name devices args expected status device n what side got start ms
  local report=$art/scan-parity.txt
  need "$x64/app/corvane-detect.exe" "$linux_detect" "$sim" || return 1
  printf '%-50s %-24s %-30s %-30s\n' scenario expected linux windows | tee "$report"
  while IFS='|' read -r name devices args expected status; do
    for device in $devices; do
      n=${device%%:*} what=${device#*:}
      if [ "$what" = file ]; then
        echo "not a serial device" >"$ports/file$n"
        ln -sfn "$ports/file$n" "$ports/com$n"
      else
        start_sim "$n" "$what" || rc=1
      fi
    done
    local line="" results=()
    for side in linux windows; do
      start=$(now_ns)
      # shellcheck disable=SC2086
      got=$(scan_run "$side" $args)
      ms=$((($(now_ns) - start) / 1000000))
      results+=("$got")
      line+=$(printf ' %-30s' "${got#*|} [${got%%|*}] $((ms / 1000)).$((ms % 1000 / 100))s")
    done
    local verdict=same
    [ "${results[0]}" = "${results[1]}" ] || verdict=DIFFERENT
    if [ "${results[0]}" != "$status|$expected" ] ||
      [ "${results[1]}" != "$status|$expected" ]; then
      verdict="$verdict, WRONG (expected exit $status)"
      rc=1
    fi
    printf '%-50s %-24s%s %s\n' "$name" "$expected" "$line" "$verdict" | tee -a "$report"
    stop_sims
    rm -f "$ports"/file* "$ports"/com*
  done < <(scan_scenarios)
  return $rc
}

# start_display: an X server of our own for the window test; sets DISPLAY.
start_display() {
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset </dev/null >"$art/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    if timeout --foreground 5 xdpyinfo -display ":$n" >/dev/null 2>&1; then
      export DISPLAY=":$n"
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "Xvfb :$n did not come up:"
  cat "$art/xvfb.log"
  return 1
}

stop_display() {
  [ -n "${xvfb_pid:-}" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  unset DISPLAY
}

# window_field FILE KEY: a field of winprobe's window line ("client=351x117" -> 351x117).
window_field() { grep '^window ' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# The detector's window under Xvfb: its title and client size, a click on "Detect Connection"
# with a device on COM3, the result in the status label, a screenshot, closing with Alt+F4.
check_window() {
  local title="Detect PC to Corvane Connection" rc=0 app_pid wid
  local layout=$art/window-layout.txt result=$art/window-after-scan.txt
  need "$x64/app/DetectPC2CorvaneConnection.exe" "$x64/tests/wine/winprobe.exe" "$sim" || return 1
  start_sim 3 answer || return 1
  # Wine's desktop process takes its display when it starts: a new server for the window.
  wine_server_stop
  start_display || return 1
  timed "wineserver restart with a display" wine_server_start
  timed "warm-up with a display" \
    quietly /dev/null timeout --foreground -k 5 60 "$WINE" cmd /c exit 0 || true

  timeout --foreground -k 5 90 "$WINE" "$x64/app/DetectPC2CorvaneConnection.exe" </dev/null \
    >"$art/window.log" 2>&1 &
  app_pid=$!
  wid=
  local deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    wid=$(timeout --foreground 5 xdotool search --name "^$title\$" 2>/dev/null | head -n 1 || true)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || { echo "no window titled \"$title\" within 15 s"; return 1; }
  probe window "$title" >"$layout" || rc=1
  cat "$layout"
  # Every caption inside its control and off the others, in the font the window really gets.
  probe captions "$title" >"$art/window-captions.txt" || rc=1
  cat "$art/window-captions.txt"
  local client origin
  client=$(window_field "$layout" client)
  origin=$(window_field "$layout" origin)
  if [ "$client" != 351x117 ]; then
    echo "the client area is $client, the layout says 351x117"
    rc=1
  fi
  # The controls of fixed size, where the layout puts them (left,top,width,height).
  local control
  for control in 'Button.*rect=34,14,131,17 enabled=1 text="Auto-detect COM Port"' \
    'ComboBox.*rect=238,12,65,[0-9]* enabled=0 text="COM1"' \
    'Button.*rect=100,52,145,25 enabled=1 text="Detect Connection"' \
    'Static.*rect=100,88,145,17 enabled=1 text=""'; do
    grep -q "class=$control" "$layout" || { echo "no control matching: $control"; rc=1; }
  done

  # The button's centre: left 100, top 52, 145 x 25 in client units.
  timeout --foreground 5 \
    xdotool mousemove $((${origin%,*} + 100 + 72)) $((${origin#*,} + 52 + 12)) click 1
  # Both the status label and the port box name the port found.
  local found=
  deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    probe window "$title" >"$result" 2>&1 || true
    if grep -q 'class=Static.*text="Found Corvane at COM3."' "$result" &&
      grep -q 'class=ComboBox.*text="COM3"' "$result"; then
      found=1
      break
    fi
    sleep 0.1
  done
  cat "$result"
  probe captions "$title" >"$art/window-captions-after-scan.txt" || rc=1
  cat "$art/window-captions-after-scan.txt"
  if [ -z "$found" ]; then
    echo "within 10 s the status label did not read \"Found Corvane at COM3.\" or the port" \
      "box did not read COM3"
    rc=1
  fi
  # The pointer away from the button, so its hint does not cover the status label.
  timeout --foreground 5 xdotool mousemove 0 0
  sleep 0.5

  # The window alone (outer=left,top,WxH), cut from a picture of the whole screen.
  local outer left top
  outer=$(window_field "$result" outer)
  left=${outer%%,*} top=$(echo "$outer" | cut -d, -f2)
  if timeout --foreground 20 import -window root "$art/screen-after-scan.png" &&
    timeout --foreground 20 convert "$art/screen-after-scan.png" \
      -crop "${outer##*,}+$left+$top" +repage "$art/detector-window.png"; then
    echo "screenshot: $art/detector-window.png"
  else
    echo "no screenshot"
    rc=1
  fi

  timeout --foreground 5 xdotool windowfocus --sync "$wid" key alt+F4 2>/dev/null || true
  local status=0
  wait "$app_pid" || status=$?
  if [ $status -ne 0 ]; then
    echo "the detector ended with status $status after Alt+F4 (124: it did not end)"
    rc=1
  fi
  stop_sims
  wine_server_stop
  stop_display
  return $rc
}

run_checks() {
  declare -gA sim_pids=()
  ports=$work/ports
  rm -rf "$ports"
  mkdir -p "$ports"
  map_ports

  check "machinery: private port map, COM link to a pty" check_machinery
  check "unit tests through ctest (Wine as emulator)" check_ctest
  check "component on the Win32 serial services" check_component
  check "scan scenarios, Linux and Windows side by side" check_scan_parity
  check "detector window under Xvfb" check_window

  echo
  echo "Stage times (seconds):"
  cat "$WINE_TIMES"
  if [ ${#failures[@]} -gt 0 ]; then
    echo "FAILED: ${failures[*]}"
    return 1
  fi
  echo "Windows stage: all checks passed"
}

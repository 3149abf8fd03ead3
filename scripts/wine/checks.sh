# shellcheck shell=bash
# The checks of the Windows stage. Sourced by stage.sh, which has set up the namespace, the
# prefix and the server, and defined: work, x64, sim, linux_detect, modem_shim, art, installers.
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

# start_sim N MODE [OPTION...]: a simulated device on COMn, published as $ports/comN (its log:
# $art/sim-comN.log). The Windows side reaches the same link through the prefix's
# dosdevices/comN.
start_sim() {
  local n=$1 mode=$2
  shift 2
  sim_start "$sim" "$ports" "$n" --mode "$mode" "$@"
}

# COM1..COM16 of the prefix name $ports/comN, exactly the port map the Linux build reads
# through COMM_PORT_DIR; COM20 is left unmapped.
map_ports() {
  local n
  for n in $(seq 1 16); do map_com "$n" "$ports/com$n"; done
}

probe() { wine_run 30 "$x64/tests/windows/winprobe.exe" "$@" </dev/null; }

# The machinery itself: no port reaches the machine, a mapped port reaches its pty.
check_machinery() {
  local n rc=0
  need "$x64/tests/windows/winprobe.exe" "$sim" "$modem_shim" || return 1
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
  sim_stop_all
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
    timeout --foreground -k 5 120 "$WINE" "$x64/tests/windows/comm_win32_tests.exe" \
    "--gtest_output=xml:Z:$art/comm_win32_tests-$pass.xml" </dev/null
}

# The component on the real Win32 serial services: devices on COM3, COM12 (answering) and COM5
# (silent), a regular file on COM7, COM9 mapped to nothing, COM20 not mapped at all. Twice: as
# Wine is (no line events on a pty), and with modem lines (line events arrive).
check_component() {
  local rc=0
  need "$x64/tests/windows/comm_win32_tests.exe" "$sim" "$modem_shim" || return 1
  start_sim 3 answer && start_sim 12 answer && start_sim 5 silent || return 1
  echo "not a serial device" >"$ports/regular-file"
  ln -sfn "$ports/regular-file" "$ports/com7"
  comm_win32_tests plain observe || rc=1
  comm_win32_tests modem-lines on || rc=1
  sim_stop_all
  rm -f "$ports/com7" "$ports/regular-file"
  return $rc
}

# A program built by mingw-w64 against the SDK zip (packaging/windows-sdk-zip.sh; built by
# test-windows.sh into sdk/consumer beside the x64 build): the probe finds the device on COM3,
# the line monitor's own WaitForMultipleObjects loop gets the answer's OnRxChar (both with the
# modem-line shim: Wine gives a bare pty no line events, which both wait for).
check_sdk_consumer() {
  local consumer rc=0
  consumer=$(dirname "$x64")/sdk/consumer
  need "$consumer/probe.exe" "$consumer/line_monitor.exe" "$sim" "$modem_shim" || return 1
  # The answer 100 ms late: Wine's WaitCommEvent reports only bytes that arrive while it waits,
  # and the probe writes at once after Open, before the monitor's first wait may have begun
  # (Windows keeps an EV_RXCHAR that came before the wait).
  start_sim 3 answer --delay-ms 100 || return 1
  # Both wait for OnRxChar, so both run with the shim.
  CORVANE_MODEM_LINES=on LD_PRELOAD=$modem_shim wine_run 30 "$consumer/probe.exe" COM3 \
    </dev/null | tr -d '\r' >"$art/sdk-probe.txt" || rc=1
  grep -qxF "Found Corvane at COM3." "$art/sdk-probe.txt" || rc=1
  CORVANE_MODEM_LINES=on LD_PRELOAD=$modem_shim wine_run 30 "$consumer/line_monitor.exe" COM3 \
    --send '?' --seconds 2 </dev/null | tr -d '\r' >"$art/sdk-line-monitor.txt" || rc=1
  # The event's delivery through the loop is what counts here: Wine may leave the handler's read
  # pending (Read returns 0, the byte lands in the buffer later), so the bytes are not asked for.
  grep -q "^RxChar 1: " "$art/sdk-line-monitor.txt" || rc=1
  cat "$art/sdk-probe.txt" "$art/sdk-line-monitor.txt"
  sim_stop_all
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
slow answer on COM3, quick one on COM5|3:delay 5:answer||Found Corvane at COM3.|0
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
  printf '%-50s %-24s %-30s %-30s %-30s %-30s\n' scenario expected linux linux-parallel \
    windows windows-parallel | tee "$report"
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
    local line="" results=() mode verdict=same
    # Each side in order and with --parallel (every port at once): four equal results.
    for side in linux windows; do
      for mode in "" --parallel; do
        start=$(now_us)
        # shellcheck disable=SC2086
        got=$(scan_run "$side" $mode $args)
        ms=$((($(now_us) - start) / 1000))
        results+=("$got")
        line+=$(printf ' %-30s' "${got#*|} [${got%%|*}] $((ms / 1000)).$((ms % 1000 / 100))s")
      done
    done
    for got in "${results[@]}"; do
      [ "$got" = "${results[0]}" ] || verdict=DIFFERENT
    done
    for got in "${results[@]}"; do
      if [ "$got" != "$status|$expected" ]; then
        verdict="$verdict, WRONG (expected exit $status)"
        rc=1
        break
      fi
    done
    printf '%-50s %-24s%s %s\n' "$name" "$expected" "$line" "$verdict" | tee -a "$report"
    sim_stop_all
    rm -f "$ports"/file* "$ports"/com*
  done < <(scan_scenarios)
  return $rc
}

# detect_run OUT ARGS...: the Windows corvane-detect with stdout in OUT (CR removed); returns its
# exit status.
detect_run() {
  local out=$1 status=0
  shift
  wine_run 90 "$x64/app/corvane-detect.exe" "$@" </dev/null >"$out.raw" \
    2>>"$art/options.stderr" || status=$?
  tr -d '\r' <"$out.raw" >"$out"
  return $status
}

# expect_run WHAT EXPECTED_STATUS EXPECTED_LAST_LINE OUT: compares a run's status and last line.
expect_run() {
  local what=$1 status=$2 line=$3 out=$4 got=$5
  if [ "$got" = "$status" ] && [ "$(tail -n 1 "$out")" = "$line" ]; then
    echo "   ok: $what"
    return 0
  fi
  echo "   $what: exit $got, last line \"$(tail -n 1 "$out")\"; expected exit $status, \"$line\""
  return 1
}

# json_faults FILE [SCHEMA]: what the schema (default: the sources') finds wrong with
# corvane-detect's JSON document FILE (nothing when it is valid).
json_faults() {
  python3 "$here/../../tests/app/check_json.py" --closed \
    "${2:-$here/../../app/corvane-detect.schema.json}" "$1" 2>&1 || true
}

# corvane-detect's --wait, --json and lost output on the Windows build.
check_detect_options() {
  local rc=0 status out=$art/options
  need "$x64/app/corvane-detect.exe" "$sim" || return 1
  : >"$art/options.stderr"

  # Nothing there: --wait=1 gives up.
  status=0
  detect_run "$out-giveup.txt" --parallel --wait=1 || status=$?
  expect_run "--wait=1 with no device" 1 "Failed!" "$out-giveup.txt" $status || rc=1

  # A device plugged in after the first scan: its COM name appears in the table then. The
  # silent device on COM2 is tried once, not again when COM5 appears.
  start_sim 2 silent --log "$art/options-silent-com2.log" || return 1
  rm -f "$WINEPREFIX/dosdevices/com5"
  local pid
  status=0
  detect_run "$out-wait.txt" --wait=60 --verbose &
  pid=$!
  local deadline=$((SECONDS + 60))
  until grep -q '^COM16: no such port' "$out-wait.txt.raw" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 $pid 2>/dev/null; then break; fi
    sleep 0.1
  done
  start_sim 5 answer || rc=1
  map_com 5 "$ports/com5"
  wait $pid || status=$?
  cat "$out-wait.txt"
  expect_run "--wait finds a device that appears later" 0 "Found Corvane at COM5." \
    "$out-wait.txt" $status || rc=1
  local probes
  probes=$(grep -c ' rx ' "$art/options-silent-com2.log" || true)
  if [ "$probes" != 2 ]; then
    echo "   the silent COM2 received $probes bytes, not the 2 of one attempt"
    rc=1
  fi
  sim_stop_all

  # The JSON document, checked against the schema and read by python's json module.
  echo "not a serial device" >"$ports/file2"
  ln -sfn "$ports/file2" "$ports/com2"
  start_sim 3 silent && start_sim 4 other && start_sim 6 answer || return 1
  local mode
  for mode in "" --parallel; do
    status=0
    detect_run "$out.json" --json $mode || status=$?
    local read
    read=$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(" ".join(a["port"] + ":" + a["outcome"] for a in d["attempts"]), d["found"], d["port"])
' "$out.json" 2>&1) || true
    local want="COM1:no_such_port COM2:not_serial COM3:no_answer COM4:other_answer"
    want+=" COM5:no_such_port COM6:found True COM6"
    local faults
    faults=$(json_faults "$out.json")
    [ -z "$faults" ] || echo "   --json $mode: $faults"
    if [ "$read" = "$want" ] && [ $status -eq 0 ] && [ -z "$faults" ]; then
      echo "   ok: --json $mode"
    else
      echo "   --json $mode: exit $status, read \"$read\""
      cat "$out.json"
      rc=1
    fi
  done
  # Port text that names no port number: no port tried, the text as it was given.
  status=0
  detect_run "$out-text.json" --json --port 'C"M3é' || status=$?
  if [ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1], encoding="utf-8"))["port_text"])' \
    "$out-text.json" 2>&1)" = 'C"M3é' ] && [ $status -eq 1 ] &&
    [ -z "$(json_faults "$out-text.json")" ]; then
    echo "   ok: --json names the port text with its quote and its non-ASCII letter"
  else
    echo "   --json --port: exit $status"
    cat "$out-text.json"
    rc=1
  fi

  # Output that cannot be written is an error, whatever was found.
  local redirect
  for redirect in full closed; do
    status=0
    if [ $redirect = full ]; then
      wine_run 60 "$x64/app/corvane-detect.exe" --port COM6 </dev/null >/dev/full \
        2>"$out-lost.txt" || status=$?
    else
      wine_run 60 "$x64/app/corvane-detect.exe" --port COM6 </dev/null >&- \
        2>"$out-lost.txt" || status=$?
    fi
    if [ $status -eq 3 ] && grep -q '^corvane-detect: cannot write the output' "$out-lost.txt"; then
      echo "   ok: stdout $redirect"
    else
      echo "   stdout $redirect: exit $status, stderr: $(cat "$out-lost.txt")"
      rc=1
    fi
  done
  sim_stop_all
  rm -f "$ports"/file* "$ports"/com*
  return $rc
}

# --port as users type it, --path, --all; and --list where Wine's device list has no ports: what
# the COM name table gives alone, no friendly name, no USB identity. (Wine's table holds only the
# ports its mount manager found when the prefix was made: none of the ports mapped here.) The
# sentence is a line and escapes its backslashes; --path prints the path as it is.
check_finding() {
  local rc=0 status out=$art/finding args want expected
  need "$x64/app/corvane-detect.exe" "$sim" || return 1
  start_sim 3 answer && start_sim 12 answer-m || return 1
  while IFS='|' read -r args want expected; do
    status=0
    # shellcheck disable=SC2086 # the table's arguments are split as typed
    detect_run "$out.txt" $args || status=$?
    expect_run "corvane-detect $args" "$want" "$expected" "$out.txt" $status || rc=1
  done <<'TABLE'
--port 3|0|Found Corvane at COM3.
--port 003|0|Found Corvane at COM3.
--port \\.\COM12|0|Found Corvane at \\\\.\\COM12.
--port \\.\COM12 --path|0|\\.\COM12
--port 5|1|Failed!
--path|0|\\.\COM3
--all --path|0|\\.\COM12
TABLE
  status=0
  detect_run "$out-all.txt" --all || status=$?
  if [ $status -eq 0 ] && [ "$(grep -c '^Found Corvane at COM' "$out-all.txt")" = 2 ] &&
    head -n 1 "$out-all.txt" | grep -q '^Found Corvane at COM3[ .]' &&
    tail -n 1 "$out-all.txt" | grep -q '^Found Corvane at COM12[ .]'; then
    echo "   ok: --all names both devices"
  else
    echo "   --all: exit $status"
    cat "$out-all.txt"
    rc=1
  fi
  status=0
  detect_run "$out-none.txt" --path --port 5 || status=$?
  if [ $status -eq 1 ] && [ ! -s "$out-none.txt" ]; then
    echo "   ok: --path prints nothing when nothing answered"
  else
    echo "   --path --port 5: exit $status, printed \"$(cat "$out-none.txt")\""
    rc=1
  fi
  status=0
  detect_run "$out-list.txt" --list || status=$?
  if [ $status -eq 0 ] && ! grep -qv '^COM[1-9][0-9]* ' "$out-list.txt" &&
    ! grep -q -e '"' -e 'USB VID' "$out-list.txt"; then
    echo "   ok: --list falls back to the COM name table"
  else
    echo "   --list: exit $status"
    cat "$out-list.txt"
    rc=1
  fi
  status=0
  detect_run "$out-list.json" --list --json || status=$?
  local read
  read=$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(all(p["description"] is None and p["usb"] is None for p in d["ports"]),
      len(d["ports"]) == int(sys.argv[2]))
' "$out-list.json" "$(grep -c . "$out-list.txt")" 2>&1) || true
  if [ $status -eq 0 ] && [ "$read" = "True True" ] && [ -z "$(json_faults "$out-list.json")" ]; then
    echo "   ok: --list --json: no description, no USB device"
  else
    echo "   --list --json: exit $status, read \"$read\""
    rc=1
  fi
  sim_stop_all
  return $rc
}

# corvane-detect.exe --parallel over 16 silent ports rests between its looks at the ports, as the
# window's scan does: its processor time (user and system, Wine's start included) is at most
# 0.15 of its wall time. A wait that spins takes a processor for the whole scan, 1.0 of it.
check_parallel_rests() {
  local n status=0 measured wall user sys share rc=0 out=$art/parallel-rests
  need "$x64/app/corvane-detect.exe" "$sim" || return 1
  for n in $(seq 1 16); do start_sim "$n" silent || return 1; done
  measured=$(
    TIMEFORMAT='%R %U %S'
    { time wine_run 60 "$x64/app/corvane-detect.exe" --parallel </dev/null >"$out.raw" \
      2>"$out.stderr"; } 2>&1
  ) || status=$?
  sim_stop_all
  read -r wall user sys <<<"$measured"
  share=$(awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", (u + s) / w }')
  printf 'wall %s s, processor %s s user + %s s system: %s of the wall time (at most 0.150)\n' \
    "$wall" "$user" "$sys" "$share" | tee "$out.txt"
  tr -d '\r' <"$out.raw" >"$out.out"
  expect_run "--parallel over 16 silent ports" 1 "Failed!" "$out.out" $status || rc=1
  awk -v share="$share" 'BEGIN { exit !(share <= 0.15) }' || rc=1
  return $rc
}

# Both Windows programs answer --version (the Linux build's version: one project) and --help on
# stdout and exit 0; the window program opens no window for them.
check_conventional_arguments() {
  need "$x64/app/corvane-detect.exe" "$x64/app/DetectPC2CorvaneConnection.exe" "$linux_detect" ||
    return 1
  local version rc=0 program arguments status out=$art/conventions.txt
  version=$("$linux_detect" --version) || return 1
  version=${version#corvane-detect }
  for program in corvane-detect DetectPC2CorvaneConnection; do
    for arguments in --version --help; do
      status=0
      wine_run 60 "$x64/app/$program.exe" $arguments </dev/null 2>"$out.stderr" |
        tr -d '\r' >"$out" || status=$?
      if [ "$arguments" = --version ]; then
        grep -qxF "$program $version" "$out" || status=1
      else
        grep -qF -- "-h, --help" "$out" || status=1
      fi
      if [ $status -eq 0 ]; then
        echo "   ok: $program.exe $arguments: $(head -n 1 "$out")"
      else
        echo "   $program.exe $arguments: exit $status, printed: $(cat "$out" "$out.stderr")"
        rc=1
      fi
    done
  done
  return $rc
}

# window_field FILE KEY: a field of winprobe's window line ("client=351x117" -> 351x117).
window_field() { grep '^window ' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

readonly window_title="Detect PC to Corvane Connection"

# window_start LOG [WM [PROGRAM]]: an X server of our own (with Openbox when WM is "openbox"),
# the Wine server restarted for it, and the detector (PROGRAM, default the build's; a .lnk file
# is opened as a shortcut) started with its controls' trace in LOG. Sets app_pid and wid (the window's X id). Wine's desktop process
# takes its display when it starts: hence a new server for each window run.
window_start() {
  local log=$1 wm=${2:-} program=${3:-$x64/app/DetectPC2CorvaneConnection.exe}
  wine_server_stop
  xvfb_start "$art" || return 1
  if [ "$wm" = openbox ]; then
    openbox_start "$work/openbox" || return 1
  fi
  timed "wineserver restart with a display" wine_server_start
  timed "warm-up with a display" \
    quietly /dev/null timeout --foreground -k 5 60 "$WINE" cmd /c exit 0 || true

  local start=("$program")
  # A shortcut (a Start-menu entry) is opened as the shell opens it; /wait: its program's end.
  [[ $program != *.lnk ]] || start=(start /wait /unix "$program")
  CORVANE_VCL_TRACE=1 timeout --foreground -k 5 120 "$WINE" "${start[@]}" </dev/null >"$log" 2>&1 &
  app_pid=$!
  wid=
  local deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    wid=$(timeout --foreground 5 xdotool search --name "^$window_title\$" 2>/dev/null |
      head -n 1 || true)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || { echo "no window titled \"$window_title\" within 15 s"; return 1; }
}

# window_stop: ends what window_start started (the program itself has ended or is ended by the
# Wine server's end).
window_stop() {
  sim_stop_all
  wine_server_stop
  openbox_stop
  xvfb_stop
}

# window_end: closes the window with Alt+F4 (no window manager needed: Windows' own close key)
# and wants the program to end with status 0.
window_end() {
  local status=0
  timeout --foreground 5 xdotool windowfocus --sync "$wid" key alt+F4 2>/dev/null || true
  wait "$app_pid" || status=$?
  [ $status -eq 0 ] && return 0
  echo "the detector ended with status $status after Alt+F4 (124: it did not end)"
  return 1
}

# The detector's window under Xvfb: its title and client size, a click on "Detect Connection"
# with a device on COM3, the result in the status label, a screenshot, closing with Alt+F4.
check_window() {
  local title=$window_title rc=0
  local layout=$art/window-layout.txt result=$art/window-after-scan.txt
  need "$x64/app/DetectPC2CorvaneConnection.exe" "$x64/tests/windows/winprobe.exe" "$sim" || return 1
  start_sim 3 answer || return 1
  window_start "$art/window.log" || { window_stop; return 1; }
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

  window_end || rc=1
  window_stop
  return $rc
}

# trace_count LOG LINE: how often the program has reported exactly this line.
trace_count() { tr -d '\r' <"$1" | grep -cxF -- "$2" || true; }

# trace_await LOG LINE N SECONDS: waits until the program has reported LINE N times.
trace_await() {
  local deadline=$((SECONDS + $4))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(trace_count "$1" "$2")" -ge "$3" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || { echo "the detector ended while waiting for '$2'"; return 1; }
    sleep 0.1
  done
  echo "the detector reported '$2' $(trace_count "$1" "$2") times within $4 s, not $3"
  return 1
}

# window_click X Y: a click at client coordinates X,Y of the window whose client area starts at
# $client_x,$client_y on the screen.
window_click() {
  timeout --foreground 5 xdotool mousemove $((client_x + $1)) $((client_y + $2)) click 1
}

# window_alive LOG WHAT: the tick still switches the port box, so the window was not closed and
# still takes input; twice, so the tick is as it was.
window_alive() {
  local log=$1 state
  shift
  for state in true false; do
    local before
    before=$(trace_count "$log" "cbPort.Enabled=$state")
    window_click 40 22 || return 1
    trace_await "$log" "cbPort.Enabled=$state" $((before + 1)) 10 || {
      echo "the window took no click $*"
      return 1
    }
  done
}

# The detector's window under a user's keys and a second click, a silent device on COM1 (a scan
# holds that port open for about a second): Escape leaves the window open; Return and Space
# press the focused "Detect Connection"; a second click 0.1 to 1 s after the first
# starts a scan inside the first, both finish, and the window still takes input and closes.
check_window_input() {
  local log=$art/window-input.log rc=0 key gap scans=0 layout=$art/window-input-layout.txt
  need "$x64/app/DetectPC2CorvaneConnection.exe" "$x64/tests/windows/winprobe.exe" "$sim" || return 1
  start_sim 1 silent || return 1
  window_start "$log" || { window_stop; return 1; }
  probe window "$window_title" >"$layout" || rc=1
  local origin
  origin=$(window_field "$layout" origin)
  client_x=${origin%,*} client_y=${origin#*,}
  timeout --foreground 5 xdotool mousemove $((client_x + 5)) $((client_y + 5)) || rc=1

  timeout --foreground 5 xdotool windowfocus --sync "$wid" key Escape || rc=1
  window_alive "$log" "after Escape" || rc=1

  # After its clicks the tick has the focus; Tab goes past the disabled port box to the button.
  # (Keypad Enter is left out: under Wine on Xvfb it presses nothing; Windows gives both keys
  # the same virtual key.)
  for key in Return space; do
    [ $rc -eq 0 ] || break
    timeout --foreground 5 xdotool key Tab "$key" || rc=1
    scans=$((scans + 1))
    trace_await "$log" "lbPrompt.Caption=Failed!" $scans 30 || { echo "$key: no scan"; rc=1; }
    window_alive "$log" "after a scan started with $key" || rc=1
  done

  for gap in 0.1 0.6 1.0; do
    [ $rc -eq 0 ] || break
    window_click 172 64 || rc=1
    sleep "$gap"
    window_click 172 64 || rc=1
    scans=$((scans + 2))
    trace_await "$log" "lbPrompt.Caption=Failed!" $scans 40 || rc=1
    local nesting
    nesting=$(tr -d '\r' <"$log" | grep '^lbPrompt.Caption=' | tail -n 4 | tr '\n' ' ')
    if [ "$nesting" != "lbPrompt.Caption=Detecting... lbPrompt.Caption=Detecting... lbPrompt.Caption=Failed! lbPrompt.Caption=Failed! " ]; then
      echo "with $gap s between the clicks the second scan did not run inside the first: $nesting"
      rc=1
    fi
    window_alive "$log" "after two clicks $gap s apart" || rc=1
  done
  echo "scans run: $scans"

  window_end || rc=1
  window_stop
  [ $rc -eq 0 ] || { echo "--- the detector's trace:"; tr -d '\r' <"$log"; }
  return $rc
}

# The detector's window under a real window manager (Openbox): the outer frame that the X
# server has, title bar included, is centred on the 1024 x 768 screen within a pixel.
check_window_frame() {
  local log=$art/window-frame.log rc=0 width height left top
  need "$x64/app/DetectPC2CorvaneConnection.exe" "$x64/tests/windows/winprobe.exe" || return 1
  command -v openbox >/dev/null || { echo "openbox is not installed (dev.sh installs it)"; return 1; }
  window_start "$log" openbox || { window_stop; return 1; }
  # Framed: the window manager has published the frame's extents.
  for _ in $(seq 100); do
    xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = ' && break
    sleep 0.1
  done
  probe window "$window_title" | head -n 1
  read -r width height left top <<<"$(bash "$here/../../tests/app/x11_frame.sh" "$wid")"
  echo "X frame ${width}x${height}+${left}+${top}"
  if [ "$height" -le 117 ]; then
    echo "no window manager's frame round the window"
    rc=1
  fi
  local axis at size screen want
  for axis in "$left $width 1024" "$top $height 768"; do
    read -r at size screen <<<"$axis"
    want=$(((screen - size) / 2))
    if [ $((at - want)) -lt -1 ] || [ $((at - want)) -gt 1 ]; then
      echo "the frame is not centred: at $at, centred is $want"
      rc=1
    fi
  done
  window_end || rc=1
  window_stop
  return $rc
}

# msi_property MSI NAME: a property of the installer's Property table.
msi_property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v n="$2" '$1 == n {print $2}'; }

# installed_leftovers PRODUCT_CODE: every file, folder or registry key of ours that is still in
# the prefix, one a line (none after an uninstall).
installed_leftovers() {
  local key
  find "$WINEPREFIX/drive_c" \( -iname '*corvane*' -o -iname "$1" \) -print
  for key in 'HKLM\Software\Corvane detector' 'HKLM\Software\Wow6432Node\Corvane detector' \
    'HKCU\Software\Corvane detector' \
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" \
    "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1"; do
    wine_run 30 reg query "$key" </dev/null >/dev/null 2>&1 && echo "registry: $key"
  done
  return 0
}

# The installers (packaging/windows-msi.sh), 64-bit and 32-bit, as a user runs them without a
# question: msiexec /i /qn puts both programs, README.txt, LICENSE.txt and the JSON Schema into
# Program Files (the installed command's document is checked against the installed schema) and
# the window into the Start menu and registers an uninstall entry; the installed 64-bit programs
# run (the command finds a simulated device on COM3; the window shows itself); msiexec /x /qn
# leaves no file, shortcut or registry key behind. This Wine runs no 32-bit program: the 32-bit
# installer is installed and removed only. All in a fresh prefix of its own (kept until the next
# run, for a look), so that nothing an earlier run left can pass for installed or left behind.
check_installer() {
  local msis=("$installers"/corvane-detector-*-win64.msi "$installers"/corvane-detector-*-win32.msi)
  need "${msis[@]}" "$sim" || return 1
  local main_prefix=$WINEPREFIX rc=0
  wine_server_stop
  export WINEPREFIX=$work/installer-prefix
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine_server_start
  if quietly "$art/installer-wineboot.log" timeout --foreground 180 "$WINE" wineboot -i; then
    unmap_coms
    map_com 3 "$ports/com3"
    installers_in_prefix "${msis[@]}" || rc=1
  else
    echo "creating the installers' prefix failed:"
    cat "$art/installer-wineboot.log"
    rc=1
  fi
  wine_server_stop
  export WINEPREFIX=$main_prefix
  return $rc
}

# installers_in_prefix MSI...: check_installer's install, run and uninstall of each installer.
installers_in_prefix() {
  local rc=0 msi flavour folder code installed shortcut status out version
  for msi in "$@"; do
    flavour=${msi##*-}
    flavour=${flavour%.msi}
    if [ "$flavour" = win64 ]; then folder="Program Files"; else folder="Program Files (x86)"; fi
    installed="$WINEPREFIX/drive_c/$folder/Corvane detector"
    code=$(msi_property "$msi" ProductCode)
    [ -n "$code" ] || { echo "$msi has no ProductCode"; rc=1; continue; }
    echo "   $flavour: $(basename "$msi"), product $code"
    if [ -n "$(installed_leftovers "$code")" ]; then
      echo "   already installed before the test:"
      installed_leftovers "$code"
      rc=1
      continue
    fi

    status=0
    wine_run 180 msiexec /i "Z:${msi//\//\\}" /qn </dev/null >"$art/msi-$flavour-install.log" 2>&1 ||
      status=$?
    [ $status -eq 0 ] || { echo "   msiexec /i /qn: exit $status"; cat "$art/msi-$flavour-install.log"; rc=1; }
    local file
    for file in DetectPC2CorvaneConnection.exe corvane-detect.exe README.txt LICENSE.txt \
      corvane-detect.schema.json; do
      [ -f "$installed/$file" ] || { echo "   not installed: $folder/Corvane detector/$file"; rc=1; }
    done
    shortcut=$(find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/*' \
      -name 'Detect PC to Corvane Connection.lnk')
    if [ "$(grep -c . <<<"$shortcut")" -eq 1 ]; then
      echo "   ok: Start menu entry ${shortcut#"$WINEPREFIX/drive_c/"}"
    else
      echo "   not one Start menu entry \"Detect PC to Corvane Connection\": '$shortcut'"
      rc=1
    fi
    wine_run 30 reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" \
      </dev/null >/dev/null 2>&1 ||
      wine_run 30 reg query \
        "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code" \
        </dev/null >/dev/null 2>&1 || { echo "   no uninstall entry for $code"; rc=1; }

    if [ "$flavour" = win64 ] && [ $rc -eq 0 ]; then
      # The installed command, by the path the installer chose: the project's version, then a
      # scan against a device on COM3.
      version=$("$linux_detect" --version) || return 1
      out=$art/msi-installed-version.txt
      status=0
      wine_run 60 "C:\\Program Files\\Corvane detector\\corvane-detect.exe" --version \
        </dev/null 2>&1 | tr -d '\r' >"$out" || status=$?
      expect_run "the installed corvane-detect.exe --version" 0 "$version" "$out" "$status" ||
        rc=1
      start_sim 3 answer || return 1
      out=$art/msi-installed-scan.txt
      status=0
      wine_run 60 "C:\\Program Files\\Corvane detector\\corvane-detect.exe" --port COM3 \
        </dev/null 2>&1 | tr -d '\r' >"$out" || status=$?
      expect_run "the installed corvane-detect.exe --port COM3" 0 "Found Corvane at COM3." \
        "$out" "$status" || rc=1
      out=$art/msi-installed-scan.json
      wine_run 60 "C:\\Program Files\\Corvane detector\\corvane-detect.exe" --json --port COM3 \
        </dev/null 2>/dev/null >"$out" || true
      local faults
      faults=$(json_faults "$out" "$installed/corvane-detect.schema.json")
      if [ -s "$out" ] && [ -z "$faults" ]; then
        echo "   ok: the installed command's --json document passes the installed schema"
      else
        echo "   the installed command's --json document against the installed schema: $faults"
        rc=1
      fi
      sim_stop_all
      # The Start-menu entry starts the installed window program, which shows its window of
      # the layout's size; Alt+F4 ends it.
      if window_start "$art/msi-installed-window.log" "" "$shortcut"; then
        probe window "$window_title" >"$art/msi-installed-window.txt" || rc=1
        if [ "$(window_field "$art/msi-installed-window.txt" client)" = 351x117 ]; then
          echo "   ok: the installed window program shows \"$window_title\", 351 x 117"
        else
          echo "   the installed window program's window:"
          cat "$art/msi-installed-window.txt"
          rc=1
        fi
        window_end || rc=1
      else
        rc=1
      fi
      window_stop
      wine_server_start
    fi

    status=0
    wine_run 180 msiexec /x "Z:${msi//\//\\}" /qn </dev/null >"$art/msi-$flavour-uninstall.log" 2>&1 ||
      status=$?
    [ $status -eq 0 ] || { echo "   msiexec /x /qn: exit $status"; cat "$art/msi-$flavour-uninstall.log"; rc=1; }
    local left line
    left=$(installed_leftovers "$code")
    if [ -n "$left" ]; then
      echo "   left behind by the uninstall:"
      while read -r line; do echo "     $line"; done <<<"$left"
      rc=1
    else
      echo "   ok: $flavour installed, removed, nothing left"
    fi
  done
  return $rc
}

# uninstall_entries: "PRODUCT_CODE VERSION" of every uninstall entry named "Corvane detector",
# one a line.
uninstall_entries() {
  local key
  for key in 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
    'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' \
    'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'; do
    wine_run 60 reg query "$key" /s </dev/null 2>/dev/null | tr -d '\r' | awk '
      /^HKEY_/ { if (name == "Corvane detector") print code, version
                 n = split($0, parts, "\\"); code = parts[n]; name = ""; version = "" }
      $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
      $1 == "DisplayVersion" { version = $3 }
      END { if (name == "Corvane detector") print code, version }'
  done
}

# system_path: the system's PATH as the installer leaves it in the registry.
system_path() {
  wine_run 60 reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v PATH </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}

# msi_step WHAT OPTION MSI [PROPERTY=VALUE...]: msiexec OPTION (/i, /x) on MSI, quietly; its
# log in the artefacts.
msi_step() {
  local what=$1 option=$2 msi=$3 status=0
  shift 3
  wine_run 180 msiexec "$option" "Z:${msi//\//\\}" /qn "$@" </dev/null \
    >"$art/msi-upgrade-$what.log" 2>&1 || status=$?
  [ $status -eq 0 ] ||
    { echo "   msiexec $option ($what): exit $status"; cat "$art/msi-upgrade-$what.log"; }
  return $status
}

# expect_entries WHAT VERSION: exactly one uninstall entry, of VERSION.
expect_entries() {
  local entries
  entries=$(uninstall_entries)
  if [ "$(grep -c . <<<"$entries")" -eq 1 ] && [ "${entries#* }" = "$2" ]; then
    echo "   ok: $1: one uninstall entry, $entries"
  else
    echo "   $1: the uninstall entries are not one of version $2:"
    printf '     %s\n' "${entries:-(none)}"
    return 1
  fi
}

# The per-user installer (windows-msi.sh --per-user): the programs in the user's local application
# data, none in Program Files, one uninstall entry; its removal leaves nothing. Wine asks for no
# rights either way: that it needs none is the package's mark (its summary's "no elevation").
check_per_user_installer() {
  local user=("$installers"/user/corvane-detector-*-win64-user.msi) rc=0 found version
  need "${user[0]}" || return 1
  version=$(msi_property "${user[0]}" ProductVersion)
  msiinfo suminfo "${user[0]}" | grep -q '^Source: .*(a)$' ||
    { echo "   the per-user installer is not marked as needing no elevation"; rc=1; }
  { msi_step user /i "${user[0]}" && expect_entries "per-user $version installed" "$version"; } ||
    rc=1
  found=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/Corvane detector/corvane-detect.exe')
  if [ -n "$found" ] && [ ! -e "$WINEPREFIX/drive_c/Program Files/Corvane detector" ]; then
    echo "   ok: per-user: ${found#"$WINEPREFIX/drive_c/"}, nothing in Program Files"
  else
    echo "   per-user: corvane-detect.exe is not in the user's AppData\\Local alone: '$found'"
    rc=1
  fi
  msi_step user-remove /x "${user[0]}" || rc=1
  found=$(installed_leftovers "$(msi_property "${user[0]}" ProductCode)")
  [ -z "$found" ] || { echo "   left behind by the per-user removal:"; echo "$found"; rc=1; }
  [ -z "$(uninstall_entries)" ] || { echo "   uninstall entries left:"; uninstall_entries; rc=1; }
  return $rc
}

# The 64-bit installer as a user upgrades it, in a fresh prefix: the project's version, then
# another build of it (another product code), then a newer version (test-windows.sh makes one
# of 99.0.0 from the same programs): one uninstall entry each time, the newer programs in place;
# the newer one's removal leaves nothing of any of them. Then the feature OnPath
# (ADDLOCAL=ALL): the install folder on the system's PATH, and off it again on removal.
check_installer_upgrade() {
  local first=("$installers"/corvane-detector-*-win64.msi)
  local again=("$installers"/again/corvane-detector-*-win64.msi)
  local newer=("$installers"/newer/corvane-detector-*-win64.msi)
  need "${first[0]}" "${again[0]}" "${newer[0]}" || return 1
  local main_prefix=$WINEPREFIX rc=0 version code folder path
  version=$(msi_property "${first[0]}" ProductVersion)
  wine_server_stop
  export WINEPREFIX=$work/upgrade-prefix
  folder="$WINEPREFIX/drive_c/Program Files/Corvane detector"
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine_server_start
  if quietly "$art/upgrade-wineboot.log" timeout --foreground 180 "$WINE" wineboot -i; then
    [ "$(msi_property "${first[0]}" ProductCode)" != "$(msi_property "${again[0]}" ProductCode)" ] ||
      { echo "   the two builds of $version have one product code: nothing to try"; rc=1; }
    { msi_step first /i "${first[0]}" && expect_entries "$version installed" "$version"; } || rc=1
    { msi_step again /i "${again[0]}" &&
      expect_entries "another build of $version installed" "$version"; } || rc=1
    { msi_step newer /i "${newer[0]}" &&
      expect_entries "$(msi_property "${newer[0]}" ProductVersion) installed" \
        "$(msi_property "${newer[0]}" ProductVersion)"; } || rc=1
    need "$folder/corvane-detect.exe" "$folder/DetectPC2CorvaneConnection.exe" || rc=1
    msi_step remove /x "${newer[0]}" || rc=1
    for code in "${first[0]}" "${again[0]}" "${newer[0]}"; do
      code=$(msi_property "$code" ProductCode)
      [ -z "$(installed_leftovers "$code")" ] ||
        { echo "   left behind:"; installed_leftovers "$code"; rc=1; }
    done
    [ -z "$(uninstall_entries)" ] || { echo "   uninstall entries left:"; uninstall_entries; rc=1; }

    msi_step path /i "${first[0]}" ADDLOCAL=ALL || rc=1
    path=$(system_path)
    if [[ ";${path,,};" == *";c:\program files\corvane detector\;"* ]]; then
      echo "   ok: ADDLOCAL=ALL puts the install folder on PATH: $path"
    else
      echo "   ADDLOCAL=ALL: the install folder is not on PATH: $path"
      rc=1
    fi
    msi_step path-remove /x "${first[0]}" || rc=1
    check_per_user_installer || rc=1
    path=$(system_path)
    if [[ ";${path,,};" == *"corvane detector"* ]]; then
      echo "   the removal left the install folder on PATH: $path"
      rc=1
    else
      echo "   ok: removed, PATH is $path"
    fi
  else
    echo "creating the upgrade prefix failed:"
    cat "$art/upgrade-wineboot.log"
    rc=1
  fi
  wine_server_stop
  export WINEPREFIX=$main_prefix
  return $rc
}

run_checks() {
  ports=$work/ports
  rm -rf "$ports"
  mkdir -p "$ports"
  map_ports

  check "machinery: private port map, COM link to a pty" check_machinery
  check "unit tests through ctest (Wine as emulator)" check_ctest
  check "component on the Win32 serial services" check_component
  check "a program built against the SDK zip: probe and line monitor" check_sdk_consumer
  check "scan scenarios, Linux and Windows side by side" check_scan_parity
  check "corvane-detect --wait, --json and lost output" check_detect_options
  check "corvane-detect --port, --path, --all; --list without a device list" check_finding
  check "corvane-detect --parallel rests between its looks" check_parallel_rests
  check "both programs: --version and --help" check_conventional_arguments
  check "detector window under Xvfb" check_window
  check "detector window: keys and a second click during a scan" check_window_input
  check "detector window: the frame centred under a window manager" check_window_frame
  check "installers: silent install, the installed programs, silent uninstall" check_installer
  check "installers: upgrades keep one entry, the PATH option, per user" check_installer_upgrade

  echo
  echo "Stage times (seconds):"
  cat "$STEP_TIMES"
  if [ ${#failures[@]} -gt 0 ]; then
    echo "FAILED: ${failures[*]}"
    return 1
  fi
  echo "Windows stage: all checks passed"
}

#!/usr/bin/env bash
# The Windows stage of the test run: builds the Windows executables and runs every Windows test
# under Wine.
#
#   scripts/wine/test-windows.sh [WORK_DIR [LINUX_BUILD_DIR]]
#
# WORK_DIR (default build/windows) receives x64/ (the mingw-x64 build, tested), i686/ (the
# 32-bit programs, run by scripts/qemu/test-wine-guest.sh), installers/ (both MSIs),
# linux-tools/ when needed, and wine/ (the Wine prefix, the logs
# and the artefacts: wine/artefacts/). LINUX_BUILD_DIR (default build/debug) is a native build;
# its corvane-sim serves the simulated devices and its corvane-detect runs the same scan
# scenarios as the Windows one. Both are (re)built there.
#
# The tests run in a private mount namespace whose /dev holds no serial device, so that no COM
# name can reach the machine's own ports (COM1 would be the console here). Making it needs root:
# a user who is not root builds as themself and runs that part through sudo.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/wine/lib.sh
. "$src/scripts/wine/lib.sh"

work=$(realpath -m "${1:-$src/build/windows}")
linux=$(realpath -m "${2:-$src/build/debug}")
x64=$work/x64
i686=$work/i686
mkdir -p "$work/wine/artefacts"
export STEP_TIMES=$work/wine/artefacts/build-times.txt
: >"$STEP_TIMES"

private_namespace_command
command -v x86_64-w64-mingw32-g++-posix >/dev/null || die "mingw-w64 is not installed"
command -v wrestool >/dev/null || die "wrestool is not installed (apt-get install icoutils)"
# Wine's own fonts and the Liberation fonts are only recommended by the Wine packages; without
# them the window's "MS Sans Serif" is drawn in a wider font and its captions are cut off.
[ -n "$(ls -A /usr/share/wine/fonts 2>/dev/null)" ] ||
  die "Wine's fonts are not installed (apt-get install fonts-wine; ./dev.sh installs them)"
fc-list 'Liberation Sans' 2>/dev/null | grep -q . ||
  die "Liberation Sans is not installed (apt-get install fonts-liberation; ./dev.sh installs it)"

jobs=$(nproc)

# configure_and_build PRESET DIR [TARGET...]
configure_and_build() {
  local preset=$1 dir=$2
  shift 2
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  (cd "$src" && cmake --preset "$preset" -B "$dir" >"$dir.configure.log" 2>&1) ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

cd "$src"
timed "build mingw-x64 (everything, tests included)" configure_and_build mingw-x64 "$x64"
# The two programs only, for the format check below: this machine runs no 32-bit program (an
# i686 program started by a 64-bit-only Wine fails yet exits 0). The 32-bit build and its tests
# run under 32-bit Wine in a QEMU guest: scripts/qemu/test-wine-guest.sh.
timed "build mingw-i686 (the two programs)" \
  configure_and_build mingw-i686 "$i686" DetectPC2CorvaneConnection corvane-detect

# The component's SDK zip, and the examples built against it as a user of it builds them: the
# mingw-w64 toolchain, the unpacked zip on CMAKE_PREFIX_PATH, find_package(CorvaneComm).
sdk_consumer() {
  local zip
  rm -rf "$work/sdk"
  zip=$("$src/packaging/windows-sdk-zip.sh" "$work/sdk" "$x64") || return 1
  (cd "$work/sdk" && unzip -q "$zip") || return 1
  cmake -S "$work/sdk/$(basename "$zip" .zip)/examples" -B "$work/sdk/consumer" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/mingw-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/sdk/$(basename "$zip" .zip)" >"$work/sdk/configure.log" 2>&1 ||
    { cat "$work/sdk/configure.log"; return 1; }
  cmake --build "$work/sdk/consumer"
}
timed "SDK zip, and the examples built against it" sdk_consumer ||
  echo "The SDK zip or its consumer failed: the check of the consumer will fail too."

# The native tools: the simulated device (Linux only), the Linux detector for the parity runs
# and the modem-line shim. Only these three targets are built.
if [ ! -f "$linux/CMakeCache.txt" ]; then
  linux=$work/linux-tools
  timed "configure native tools" configure_and_build release "$linux" corvane-sim
fi
timed "build native corvane-sim, corvane-detect, modem-line shim" \
  cmake --build "$linux" -j"$jobs" --target corvane-sim corvane-detect corvane_modem_lines

# The version every program must carry: the CMake project's.
version=$(sed -n 's/^project(CorvaneDetector VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

# has_resources EXE: the program's resources (wrestool -l) hold the icon MAINICON in every size,
# version information with the project's version, and a manifest that asks for the invoker's
# rights and declares its DPI handling.
has_resources() {
  local exe=$1 list rc=0 size field
  list=$(wrestool -l "$exe" 2>&1) || { echo "$exe: wrestool -l failed"; return 1; }
  grep -q "^--type=14 --name='MAINICON' .*group_icon" <<<"$list" ||
    { echo "$exe: no icon group MAINICON"; rc=1; }
  # The icon group's directory (6 bytes, then 14 per picture, the width first; 0 is 256): one
  # picture per size.
  size=$(wrestool -x --raw -t14 -n MAINICON "$exe" 2>/dev/null | python3 -c '
import sys
data = sys.stdin.buffer.read()
print(" ".join(str(data[6 + 14 * i] or 256) for i in range(int.from_bytes(data[4:6], "little"))))
' 2>/dev/null)
  [ "$size" = "16 24 32 48 64 128 256" ] || { echo "$exe: MAINICON's sizes are '$size'"; rc=1; }
  grep -q '^--type=16 --name=1 ' <<<"$list" || { echo "$exe: no version information"; rc=1; }
  for field in FileVersion ProductVersion; do
    wrestool -x --raw -t16 "$exe" 2>/dev/null | tr -d '\0' | grep -aq "$field$version" ||
      { echo "$exe: the version information's $field is not $version"; rc=1; }
  done
  grep -q '^--type=24 --name=1 ' <<<"$list" || { echo "$exe: no manifest"; rc=1; }
  wrestool -x --raw -t24 -n1 "$exe" 2>/dev/null | python3 -c '
import sys, xml.etree.ElementTree as tree
root = tree.fromstring(sys.stdin.buffer.read())
texts = {e.tag.split("}")[1]: (e.text or "").strip() for e in root.iter()}
levels = [e.get("level") for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
ok = levels == ["asInvoker"] and texts.get("dpiAware") == "false" and "supportedOS" in texts
sys.exit(0 if ok else 1)' 2>/dev/null || { echo "$exe: the manifest is not asInvoker, DPI and supportedOS"; rc=1; }
  return "$rc"
}

# check_program EXE FORMAT SUBSYSTEM: a program we hand out is a static PE of the right kind
# that imports system DLLs only (a missing MinGW runtime DLL would stop it on a user's machine),
# and carries its resources.
check_program() {
  local exe=$1 format=$2 subsystem=$3 headers dll rc=0
  [ -f "$exe" ] || { echo "missing: $exe"; return 1; }
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  grep -q "^Magic.*($format)" <<<"$headers" || { echo "$exe: not $format"; rc=1; }
  grep -q "^Subsystem.*($subsystem)" <<<"$headers" ||
    { echo "$exe: not a $subsystem program"; rc=1; }
  while read -r dll; do
    case "${dll,,}" in
      kernel32.dll | user32.dll | gdi32.dll | comctl32.dll | msvcrt.dll | advapi32.dll | \
        shell32.dll | ole32.dll | ws2_32.dll | winmm.dll | setupapi.dll) ;;
      *) echo "$exe imports $dll, which Windows does not bring"; rc=1 ;;
    esac
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  printf '  %-60s %s, %s, %s\n' "${exe#"$work"/}" "$format" "$subsystem" \
    "$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"
  has_resources "$exe" || rc=1
  wrestool -l "$exe" | sed 's/^/      /'
  return "$rc"
}

check_programs() {
  local rc=0 dir format
  for dir in x64:PE32+ i686:PE32; do
    format=${dir#*:}
    dir=$work/${dir%:*}/app
    check_program "$dir/DetectPC2CorvaneConnection.exe" "$format" "Windows GUI" || rc=1
    check_program "$dir/corvane-detect.exe" "$format" "Windows CUI" || rc=1
  done
  return "$rc"
}

# The installers, which the stage installs and removes again. Made as the user who builds, beside
# the builds (WORK_DIR/wine may belong to root).
installers=$work/installers
newer_version=99.0.0
make_installers() {
  rm -rf "$installers"
  "$src/packaging/windows-msi.sh" "$installers" "$x64" &&
    "$src/packaging/windows-msi.sh" "$installers" "$i686" &&
    # For the upgrade check: another build of the same version (another product code) and a
    # build of a newer version, both of the 64-bit programs.
    "$src/packaging/windows-msi.sh" "$installers/again" "$x64" &&
    CORVANE_MSI_VERSION=$newer_version "$src/packaging/windows-msi.sh" "$installers/newer" "$x64" &&
    "$src/packaging/windows-msi.sh" "$installers/user" "$x64" --per-user
}
timed "make the installers (wixl)" make_installers

echo
# The programs we hand out are made (and stripped) by packaging/build-packages.sh.
echo "Programs:"
programs_rc=0
timed "check the programs' format and imports" check_programs || programs_rc=1
echo

# Everything that runs Wine from here on runs in the private namespace.
# The stage runs as a job, so a signal to this script reaches it at once and its cleanup runs.
rc=0
timeout --foreground -k 10 900 "${private_ns[@]}" \
  "$src/scripts/wine/stage.sh" "$work/wine" "$x64" "$linux" "$installers" &
stage_pid=$!
trap 'kill -TERM $stage_pid 2>/dev/null' TERM INT HUP
wait $stage_pid || rc=$?
# A signal ends the first wait early; the stage still cleans up.
if kill -0 $stage_pid 2>/dev/null; then
  wait $stage_pid || rc=$?
fi
trap - TERM INT HUP
echo
echo "Build times (seconds):"
cat "$STEP_TIMES"
[ $programs_rc -eq 0 ] || { echo "FAILED: the programs' format or imports"; rc=1; }
exit $rc

#!/usr/bin/env bash
# The Windows builds on a real UART: the 32-bit (i686) and the 64-bit (x64) programs and test
# programs run under Wine in a QEMU guest (plain emulation), 32-bit Wine for the one and 64-bit
# Wine for the other, on the guest's 16550A UARTs driven by the kernel's 8250 driver. This
# machine's kernel runs no 32-bit program; the guest's does.
#
#   scripts/qemu/test-wine-guest.sh [WINDOWS_DIR [LINUX_BUILD_DIR]]
#
# WINDOWS_DIR (default build/windows) holds the mingw builds x64/ and i686/ (the Windows stage's
# folders; everything is built there, tests included); LINUX_BUILD_DIR (default build/debug) a
# native build for corvane-sim, the Linux corvane-detect and uart_loopback, which run in the
# guest too. The guest is made once by scripts/qemu/wine-guest.sh and kept (see there). Output
# in build/wine-guest/: console.log (all the guest said), results.txt, artefacts/.
#
# One boot runs every check for both builds (scripts/qemu/wine-guest-checks.sh); the guest's
# root disk is a snapshot, so the cached guest stays as it was. QEMU ends on every way out
# (the cleanup of guest_lib.sh).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
# shellcheck source=scripts/qemu/guest_lib.sh
. "$src/scripts/qemu/guest_lib.sh"
# shellcheck source=scripts/qemu/wine_guest_lib.sh
. "$src/scripts/qemu/wine_guest_lib.sh"

windows=$(realpath -m "${1:-$src/build/windows}")
build=$(realpath -m "${2:-$src/build/debug}")  # native: build_programs builds there
work=$src/build/wine-guest
time_limit=${CORVANE_WINE_GUEST_TIME_LIMIT:-900}  # seconds, boot and checks

PACKAGES=(qemu-system-x86 e2fsprogs mingw-w64 googletest python3)

# build_windows ARCH PRESET: the whole mingw build, tests included.
build_windows() {
  local dir=$windows/$1
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    (cd "$src" && cmake --preset "$2" -B "$dir" >"$dir.configure.log" 2>&1) ||
      { cat "$dir.configure.log"; return 1; }
  fi
  cmake --build "$dir" -j"$(nproc)"
}

# The data disk: the programs, what the tests read from the source tree, the guest's script.
make_data_disk() {
  local data=$tmp/data arch test
  mkdir -p "$data/bin/linux" "$data/files/app/icon" "$data/out"
  for arch in i686 x64; do
    mkdir -p "$data/bin/$arch/tests"
    cp "$windows/$arch/app/corvane-detect.exe" "$windows/$arch/app/DetectPC2CorvaneConnection.exe" \
      "$data/bin/$arch/"
    while IFS= read -r test; do cp "$test" "$data/bin/$arch/tests/"; done \
      < <(find "$windows/$arch/tests" -name '*.exe' -not -path '*/googletest/*')
    # How ctest runs each of them; what they read from the source tree goes to files/.
    python3 "$src/scripts/qemu/list_tests.py" "$windows/$arch" "$src" "$data/files" \
      >"$data/tests-$arch.txt"
  done
  cp "$build/tools/corvane-sim/corvane-sim" "$build/app/corvane-detect" \
    "$build/tests/windows/uart_loopback" "$data/bin/linux/"
  # The icon test names its file at build time, not on its command line.
  cp "$src/app/icon/MAINICON.ico" "$data/files/app/icon/"
  printf 'SOURCE_DIR=%q\nCORVANE_GUEST_ARCHS=%q\nCORVANE_GUEST_ONLY=%q\n' "$src" \
    "${CORVANE_GUEST_ARCHS:-i686 x64}" "${CORVANE_GUEST_ONLY:-}" >"$data/settings"
  # The scan scenarios are the Windows stage's own table.
  (
    # shellcheck source=scripts/wine/checks.sh
    . "$src/scripts/wine/checks.sh"
    scan_scenarios
  ) >"$data/scan-scenarios.txt"
  cp "$src/scripts/qemu/wine-guest-checks.sh" "$data/checks.sh"
  printf '#!/bin/sh\nexec bash /data/checks.sh\n' >"$data/run.sh"
  local size
  size=$(($(du -sm "$data" | cut -f1) + 64))
  mkfs.ext4 -q -F -d "$data" "$tmp/data.img" "${size}M"
}

install_packages "${PACKAGES[@]}"
mkdir -p "$work" "$windows"
rm -rf "$work/artefacts" "$work/console.log" "$work/results.txt"
stage_start=$SECONDS
# The guest is made (or found) while the programs build.
"$src/scripts/qemu/wine-guest.sh" >"$work/guest-path" 2>"$work/guest-build.log" &
guest_pid=$!
pids+=("$guest_pid")
timed "build mingw-i686 (everything, tests included)" build_windows i686 mingw-i686
timed "build mingw-x64 (everything, tests included)" build_windows x64 mingw-x64
timed "build corvane-sim, corvane-detect, uart_loopback" \
  build_programs corvane-sim corvane-detect uart_loopback
guest_status=0
wait "$guest_pid" || guest_status=$?
cat "$work/guest-build.log"
[ $guest_status -eq 0 ] || die "no Wine guest"
guest=$(tail -n 1 "$work/guest-path")
echo "-- builds and guest: $((SECONDS - stage_start)) s"

tmp=$(mktemp -d)
timed "data disk" make_data_disk
boot=$SECONDS
# ttyS1 and ttyS2 are joined through one socket: QEMU listens on it for ttyS1 and connects
# ttyS2 to it, so both ends of the device line are real UARTs of the guest. ttyS3 has nothing
# on its far end.
guest_boot "$time_limit" "$guest/vmlinuz" "$guest/root.img" ",snapshot=on" \
  "$work/console.log" "$tmp/data.img" \
  -chardev "socket,id=line,path=$tmp/line.sock,server=on,wait=off" -serial chardev:line \
  -chardev "socket,id=far,path=$tmp/line.sock" -serial chardev:far \
  -serial null &
qemu_pid=$!
pids+=("$qemu_pid")
status=0
wait "$qemu_pid" || status=$?
echo "-- guest boot and checks: $((SECONDS - boot)) s"

tr -d '\r' <"$work/console.log" | sed -n 's/.*\(corvane-guest: \)/\1/p; /^    /p' \
  >"$work/results.txt"
mkdir -p "$work/artefacts"
debugfs -R "rdump /out $work/artefacts" "$tmp/data.img" >/dev/null 2>&1 || true
cat "$work/results.txt"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  tr -d '\r' <"$work/console.log" | tail -n 40
  die "the guest did not finish within $time_limit s"
fi
grep -q '^corvane-guest: begin' "$work/results.txt" ||
  { tr -d '\r' <"$work/console.log" | tail -n 40; die "the guest did not start its checks"; }
grep -q '^corvane-guest: end 0$' "$work/results.txt" ||
  die "checks failed in the guest (build/wine-guest/console.log, build/wine-guest/artefacts/)"
echo "-- Wine guest stage passed in $((SECONDS - stage_start)) s"

#!/usr/bin/env bash
# One entry point for a newcomer and for CI.
#   ./dev.sh start              install what the window needs, build the two programs, start
#                               the detector's window
#   ./dev.sh test [STAGE...]    install what is missing, build, run the named stages (default:
#                               every stage, in the order of STAGES below)
#   ./dev.sh test quick         the edit-test loop: the format check and the debug build's tests
#   ./dev.sh demo               like start, with simulated Corvane devices on COM3 (answers) and
#                               COM5 (silent)
# Runs as root or as a user with sudo: apt-get, the Windows stage's private mount namespace and
# the package install test (dpkg -i) are the only steps that need root.
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

# What the window needs, to build and to run: all that `start` and `demo` install.
# fonts-liberation: the metric stand-in for the sans-serif the window's layout is measured in.
WINDOW_PACKAGES=(build-essential cmake ninja-build libfltk1.3-dev fonts-liberation)
# And what the test stages need besides. fonts-wine: Wine's own fonts, which the Wine packages
# only recommend; python3-jsonschema checks corvane-detect's JSON documents; tmux is the
# terminal the completion test types into; wixl: the Windows installers; lintian, appstream
# (appstreamcli), icoutils (wrestool) and msitools (msiinfo): the packages' checks; clang and
# libclang-rt-14-dev: libFuzzer, for the fuzz stage; debootstrap and e2fsprogs: the win32
# stage's guest; doxygen: the component's reference. The arm stage: Debian's cross compilers,
# QEMU's user-mode emulators and its aarch64 machine, and FLTK of both ARM architectures beside
# the host's (multiarch: see FOREIGN_ARCHITECTURES).
PACKAGES=("${WINDOW_PACKAGES[@]}" pkg-config libgtest-dev googletest clang-format shellcheck
          mingw-w64 wine64 fonts-wine xvfb xauth xdotool x11-utils imagemagick openbox python3
          python3-serial python3-jsonschema tmux util-linux procps unzip man-db
          desktop-file-utils qemu-system-x86 busybox-static lintian appstream wixl msitools
          icoutils clang libclang-rt-14-dev debootstrap e2fsprogs
          g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm
          libfltk1.3-dev:arm64 libfltk1.3-dev:armhf doxygen)
# The architectures whose packages PACKAGES names beside the host's own.
FOREIGN_ARCHITECTURES=(arm64 armhf)

# The stages' functions run under `timed`, where `set -e` does not apply: each returns its own
# failures.

build() {  # build PRESET [--target TARGET...]
  cmake --preset "$1" >/dev/null && cmake --build --preset "$@"
}

# The folder of the two programs, as the preset `app` builds them (no tests, no benchmarks).
readonly APP_BUILD=build/app

format_check() {
  local files scripts rc=0
  files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' | grep -v '^./build/')
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files || rc=1
  scripts=$(git ls-files '*.sh' '*.bash' 2>/dev/null ||
    find . \( -name '*.sh' -o -name '*.bash' \) -not -path './build/*')
  # shellcheck disable=SC2086
  shellcheck -x $scripts || rc=1
  return $rc
}

# The tests' temporary folders go into the build, fresh for each run: a test that is killed
# (a time-out, a crash) cannot remove its own, and a user's /tmp must stay clean. What a passing
# run leaves there is a test that does not clean up, and fails the stage.
linux_tests() {  # linux_tests PRESET: on every core
  build "$1" || return 1
  local tmp=build/$1/tmp rc=0
  rm -rf "$tmp" && mkdir -p "$tmp" || return 1
  TMPDIR=$(cd "$tmp" && pwd) ctest --preset "$1" -j"$(nproc)" || rc=1
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "the tests left behind in $tmp: $(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f ')" >&2
    rc=1
  fi
  return $rc
}

# The packages, then Debian's judgement of them (lintian, AppStream) and a second build from
# nothing that must give the same bytes: this machine's, then the ARM boards' (cross-compiled).
packages_stage() {
  # One date for every build of the stage, taken once: a commit made while the stage runs must
  # not give the reproducibility check's second build another date than the first.
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
  export SOURCE_DATE_EPOCH
  packaging/build-packages.sh && tests/packaging/lint_test.sh &&
    tests/packaging/reproducible_test.sh || return 1
  # The component's -dev package installed and built against, as a C++ developer does.
  as_root tests/packaging/consumer_test.sh || return 1
  local arch
  for arch in arm64 armhf; do
    timed "packages for $arch" packaging/build-packages.sh --arch "$arch" &&
      tests/packaging/lint_test.sh "build/packages-$arch" &&
      tests/packaging/reproducible_test.sh "build/packages-$arch" || return 1
  done
}

fuzz_stage() {
  build fuzz && tests/fuzz/run.sh build/fuzz
}

package_install_test() {
  as_root tests/packaging/install_test.sh
}

# The stages of a test run, in their order: NAME|DESCRIPTION|COMMAND. A new stage is one line.
STAGES=(
  "format|format (clang-format, shellcheck)|format_check"
  "start|the first command, ./dev.sh start|tests/dev/start_test.sh"
  "debug|debug build and tests|linux_tests debug"
  "asan|address and undefined sanitizers|linux_tests asan"
  "tsan|thread sanitizer|linux_tests tsan"
  "fuzz|fuzz targets, a bounded time each|fuzz_stage"
  "wine|Windows build under Wine|scripts/wine/test-windows.sh build/windows build/debug"
  "uart|real UART driver under QEMU|scripts/qemu/test-uart.sh build/debug"
  "usb|USB serial adapters plugged and pulled under QEMU|scripts/qemu/test-usb.sh build/debug"
  "arm|arm64 and armhf builds: tests under QEMU's user mode, the PL011 of an aarch64 guest|scripts/qemu/test-arm.sh build/debug"
  "win32|32-bit and 64-bit Windows builds under Wine on a real UART (QEMU)|scripts/qemu/test-wine-guest.sh build/windows build/debug"
  "packages|packages, lintian, reproducibility|packages_stage"
  "install|package install test|package_install_test"
)
# Named groups of stages.
declare -A STAGE_GROUPS=([quick]="format debug")

stage_names() {
  local entry
  for entry in "${STAGES[@]}"; do printf '%s ' "${entry%%|*}"; done
}

# run_stage NAME: the stage of that name.
run_stage() {
  local entry name description command
  for entry in "${STAGES[@]}"; do
    IFS='|' read -r name description command <<<"$entry"
    if [ "$name" = "$1" ]; then
      printf '\n== %s\n' "$description"
      # shellcheck disable=SC2086 # the command is words of our own table
      timed "$description" $command
      return
    fi
  done
}

cmd_test() {
  local wanted=() name
  for name in "$@"; do
    if [ -n "${STAGE_GROUPS[$name]:-}" ]; then
      # shellcheck disable=SC2206 # a group is a list of names
      wanted+=(${STAGE_GROUPS[$name]})
    elif [[ " $(stage_names)" == *" $name "* ]]; then
      wanted+=("$name")
    else
      echo "unknown stage '$name'; stages: $(stage_names)and the group quick" >&2
      exit 2
    fi
  done
  # shellcheck disable=SC2207 # stage names are single words
  [ ${#wanted[@]} -gt 0 ] || wanted=($(stage_names))
  add_architectures "${FOREIGN_ARCHITECTURES[@]}"
  install_packages "${PACKAGES[@]}"
  export CI="${CI:-}"
  # What the stages' tools leave in the temporary folder (Wine's server folders, lintian's
  # caches) goes into a folder of this run's own, removed at its end: a test run leaves the
  # user's /tmp as it found it. Global, not local: the EXIT trap runs after this function.
  run_tmp=$(mktemp -d)
  trap 'rm -rf "$run_tmp"' EXIT
  export TMPDIR=$run_tmp
  for name in "${wanted[@]}"; do run_stage "$name"; done
  printf '\n== passed: %s\n' "${wanted[*]}"
}

cmd_start() {
  install_packages "${WINDOW_PACKAGES[@]}"
  build app
  if [ -z "${DISPLAY:-}" ]; then
    cat >&2 <<EOF
No display (DISPLAY is not set): the window needs one.
Try the window with simulated devices (COM3 answers, COM5 is silent) on a virtual display:
  sudo apt-get install xvfb xauth && xvfb-run -a ./dev.sh demo
Scan from the command line: the simulated devices with ./dev.sh demo, this machine's own ports with
  $APP_BUILD/app/corvane-detect --verbose
EOF
    exit 1
  fi
  exec "$APP_BUILD/app/DetectPC2CorvaneConnection"
}

cmd_demo() {
  install_packages "${WINDOW_PACKAGES[@]}"
  build app --target DetectPC2CorvaneConnection corvane-detect corvane-sim
  local sim=$APP_BUILD/tools/corvane-sim/corvane-sim
  # A folder of our own (mktemp -d: only this user can write to it), so no other user of the
  # machine can plant a device among the demo's ports. Global, not local: the EXIT trap runs
  # after this function has returned.
  demo_dir=$(mktemp -d)
  trap 'sim_stop_all; rm -rf "$demo_dir"' EXIT
  local dir=$demo_dir
  sim_start "$sim" "$dir" 3 --mode answer || exit 1
  sim_start "$sim" "$dir" 5 --mode silent || exit 1
  echo "Simulated devices: COM3 answers, COM5 is silent."
  if [ -z "${DISPLAY:-}" ]; then
    echo "No display: the same scan from the command line."
    COMM_PORT_DIR="$dir" "$APP_BUILD/app/corvane-detect" --verbose || true
    return
  fi
  COMM_PORT_DIR="$dir" "$APP_BUILD/app/DetectPC2CorvaneConnection"
}

case "${1:-}" in
  start) cmd_start ;;
  test) shift; cmd_test "$@" ;;
  demo) cmd_demo ;;
  *) echo "usage: $0 start|test [STAGE...]|demo (stages: $(stage_names)quick)" >&2; exit 2 ;;
esac

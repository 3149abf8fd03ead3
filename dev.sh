#!/usr/bin/env bash
# One entry point for a newcomer and for CI.
#   ./dev.sh start   install what is missing, build, start the detector's window
#   ./dev.sh test    install what is missing, build every configuration, run every test
#   ./dev.sh demo    like start, with simulated Corvane devices on COM3 (answers) and COM5 (silent)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev googletest libfltk1.3-dev
          clang-format mingw-w64 wine64 xvfb xdotool x11-utils imagemagick openbox python3
          python3-serial util-linux procps unzip man-db desktop-file-utils qemu-system-x86
          busybox-static)

log() { printf '\n== %s\n' "$*"; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {  # build PRESET
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

stage() {  # stage NAME COMMAND...: runs a stage and reports its time
  local name=$1 start=$SECONDS
  shift
  log "$name"
  "$@"
  printf '== %s: %ds\n' "$name" $((SECONDS - start))
}

format_check() {
  local files
  files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h' | grep -v '^./build/')
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}

linux_tests() {  # linux_tests PRESET
  build "$1"
  ctest --preset "$1" -j2
}

cmd_test() {
  install_packages
  export CI="${CI:-}"
  stage "format" format_check
  stage "debug build and tests" linux_tests debug
  stage "address and undefined sanitizers" linux_tests asan
  stage "thread sanitizer" linux_tests tsan
  stage "Windows build under Wine" scripts/wine/test-windows.sh build/windows build/debug
  stage "real UART driver under QEMU" scripts/qemu/test-uart.sh build/debug
  stage "packages" packaging/build-packages.sh
  stage "package install test" tests/packaging/install_test.sh
  log "all stages passed"
}

cmd_start() {
  install_packages
  build release
  if [ -z "${DISPLAY:-}" ]; then
    echo "No display (DISPLAY is not set): the window needs one." >&2
    echo "Without a display, scan from the command line: build/release/app/corvane-detect --verbose" >&2
    exit 1
  fi
  exec build/release/app/DetectPC2CorvaneConnection
}

cmd_demo() {
  install_packages
  build release
  local sim=build/release/tools/corvane-sim/corvane-sim
  # Global, not local: the EXIT trap runs after this function has returned.
  demo_dir=$(mktemp -d)
  demo_pids=()
  trap 'kill "${demo_pids[@]}" 2>/dev/null; rm -rf "$demo_dir"' EXIT
  local dir=$demo_dir
  "$sim" --dir "$dir" --port 3 --mode answer --ready-file "$dir/ready3" >/dev/null &
  demo_pids+=($!)
  "$sim" --dir "$dir" --port 5 --mode silent --ready-file "$dir/ready5" >/dev/null &
  demo_pids+=($!)
  for _ in $(seq 50); do
    [ -e "$dir/ready3" ] && [ -e "$dir/ready5" ] && break
    sleep 0.1
  done
  echo "Simulated devices: COM3 answers, COM5 is silent."
  if [ -z "${DISPLAY:-}" ]; then
    echo "No display: the same scan from the command line."
    COMM_PORT_DIR="$dir" build/release/app/corvane-detect --verbose || true
    return
  fi
  COMM_PORT_DIR="$dir" build/release/app/DetectPC2CorvaneConnection
}

case "${1:-}" in
  start) cmd_start ;;
  test) cmd_test ;;
  demo) cmd_demo ;;
  *) echo "usage: $0 start|test|demo" >&2; exit 2 ;;
esac

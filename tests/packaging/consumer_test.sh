#!/usr/bin/env bash
# The component's package as a C++ developer uses it, from an empty folder: libcorvane-comm-dev
# installed with apt-get, then the examples the package ships built out of the tree twice, with
# CMake (find_package(CorvaneComm)) and with pkg-config, and each build run against a simulated
# Corvane device (tests/examples/examples_test.sh: a probe answered, OnRxChar delivered through
# the documented loop). The package is removed again at the end unless it was installed before.
#
#   tests/packaging/consumer_test.sh [PACKAGES_DIR [BUILD_DIR]]
#
# PACKAGES_DIR defaults to build/packages, BUILD_DIR (the simulated device's build) to
# build/package, as packaging/build-packages.sh leaves them. Needs root; exits 77 with the reason
# when it cannot run.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
readonly package=libcorvane-comm-dev

skip() {
  echo "skipped: $*"
  exit 77
}
packages=$(realpath -m "${1:-$src/build/packages}")
build=$(realpath -m "${2:-$src/build/package}")
simulator=$build/tools/corvane-sim/corvane-sim
debs=("$packages/$package"_*.deb)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } ||
  skip "not exactly one package $package in $packages (run packaging/build-packages.sh)"
[ "$(id -u)" -eq 0 ] || skip "apt-get install needs root (CI runs as root)"
[ -x "$simulator" ] || skip "no simulated device at $simulator"
for tool in apt-get cmake pkg-config c++; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
installed_before=false
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
  installed_before=true
cleanup() {
  $installed_before || timeout 120 apt-get remove -y -qq "$package" >/dev/null 2>&1 ||
    echo "WARNING: apt-get remove $package failed"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "== apt-get install ./$(basename "${debs[0]}")"
cp "${debs[0]}" "$work/"
(cd "$work" && timeout 300 apt-get install -y -qq "./$(basename "${debs[0]}")" >/dev/null) ||
  { echo "FAIL  apt-get install"; exit 1; }
examples=/usr/share/doc/$package/examples
failures=0

echo "== CMake: find_package(CorvaneComm REQUIRED), a folder of its own"
mkdir "$work/cmake-consumer"
cp "$examples"/*.cpp "$work/cmake-consumer/"
# What the reference shows a user to write.
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(uses_corvane_comm LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(CorvaneComm REQUIRED)
add_executable(probe probe.cpp)
target_link_libraries(probe PRIVATE Corvane::Comm)
add_executable(line_monitor line_monitor.cpp)
target_link_libraries(line_monitor PRIVATE Corvane::Comm)
CMAKE
if (cd "$work/cmake-consumer" && cmake -S . -B build >build.log 2>&1 &&
  cmake --build build >>build.log 2>&1); then
  "$src/tests/examples/examples_test.sh" "$work/cmake-consumer/build/probe" \
    "$work/cmake-consumer/build/line_monitor" "$simulator" || failures=$((failures + 1))
else
  cat "$work/cmake-consumer/build.log"
  echo "FAIL  the CMake consumer did not build"
  failures=$((failures + 1))
fi

echo "== pkg-config --cflags --libs corvane-comm"
mkdir "$work/pc-consumer"
built=true
for example in probe line_monitor; do
  # shellcheck disable=SC2046 # pkg-config's words are separate arguments
  c++ -std=c++20 -Wall -Wextra -Werror -o "$work/pc-consumer/$example" \
    "$examples/$example.cpp" $(pkg-config --cflags --libs corvane-comm) || built=false
done
if $built; then
  "$src/tests/examples/examples_test.sh" "$work/pc-consumer/probe" "$work/pc-consumer/line_monitor" \
    "$simulator" || failures=$((failures + 1))
else
  echo "FAIL  the pkg-config consumer did not build"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || { echo "FAILED: $failures build(s)"; exit 1; }
echo "PASS"

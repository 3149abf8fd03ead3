#!/usr/bin/env bash
# The component's SDK for Windows programs of one width:
#
#   packaging/windows-sdk-zip.sh OUT_DIR BUILD
#
# BUILD is a configured mingw-x64 or mingw-i686 build folder. Its component (rtl, the Win32
# serial services, comm) is (re)built and installed (cmake --install --component dev) with the
# examples into OUT_DIR/corvane-comm-sdk-VERSION-win64.zip or ...-win32.zip: include/corvane/,
# lib/ with the static mingw-w64 libraries, lib/cmake/CorvaneComm and lib/pkgconfig. A program
# finds it with -DCMAKE_PREFIX_PATH=<the unpacked folder> and find_package(CorvaneComm), and links
# statically (-static) or ships mingw-w64's runtime DLLs. Every date in the zip is
# SOURCE_DATE_EPOCH (default: the time of the last commit). Prints the zip's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"

[ $# -eq 2 ] || die "usage: windows-sdk-zip.sh OUT_DIR BUILD"
out=$(realpath -m "$1")
build=$(realpath -m "$2")
[ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
case $(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeSystem.cmake |
  head -n 1) in
  x86_64) flavour=win64 ;;
  i686) flavour=win32 ;;
  *) die "$build is not a mingw-x64 or mingw-i686 build" ;;
esac
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "$build names no project version"

timeout 1800 cmake --build "$build" --target comm rtl serial_native >/dev/null
mkdir -p "$out"
stage=$(mktemp -d "$out/.windows-sdk.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=corvane-comm-sdk-$version-$flavour
timeout 300 cmake --install "$build" --component dev --prefix "$stage/$top" >"$stage/install.log" ||
  { cat "$stage/install.log"; die "installing the component of $build failed"; }
need=(include/corvane/comm.h lib/libcorvane-comm.a lib/cmake/CorvaneComm/CorvaneCommConfig.cmake
  lib/pkgconfig/corvane-comm.pc)
for file in "${need[@]}"; do
  [ -f "$stage/$top/$file" ] || die "the component's install of $build holds no $file"
done
mkdir -p "$stage/$top/examples"
cp "$here/../examples/CMakeLists.txt" "$here/../examples/"*.cpp "$stage/$top/examples/"
zip=$out/$top.zip
rm -f "$zip"
# Sorted names and one date: the same sources give the same zip.
(cd "$stage" && find "$top" -type f | LC_ALL=C sort >files.txt &&
  cmake -E tar cf "$zip" --format=zip --mtime="$(date -u -d "@$SOURCE_DATE_EPOCH" "+%Y-%m-%d %H:%M:%S UTC")" --files-from=files.txt)
echo "$zip"

#!/usr/bin/env bash
# The Windows installer of one build:
#
#   packaging/windows-msi.sh OUT_DIR BUILD
#
# BUILD is a configured mingw-x64 or mingw-i686 build folder. Its two programs are (re)built and
# installed stripped, with README.txt and LICENSE.txt, into a folder of our own; wixl (Debian's
# package wixl) makes OUT_DIR/corvane-detector-VERSION-win64.msi or ...-win32.msi of them from
# packaging/windows/corvane-detector.wxs. Prints the installer's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"

[ $# -eq 2 ] || die "usage: windows-msi.sh OUT_DIR BUILD"
command -v wixl >/dev/null || die "wixl is not installed (apt-get install wixl)"
out=$(realpath -m "$1")
build=$(realpath -m "$2")
[ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH

case $(sed -n 's/^CMAKE_SYSTEM_PROCESSOR:[A-Z]*=//p; s/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")$/\1/p' \
  "$build/CMakeCache.txt" "$build"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null | head -n 1) in
  x86_64) arch=x64 flavour=win64 ;;
  i686) arch=x86 flavour=win32 ;;
  *) die "$build is not a mingw-x64 or mingw-i686 build" ;;
esac
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "$build names no project version"

timeout 1800 cmake --build "$build" --target DetectPC2CorvaneConnection corvane-detect >/dev/null
mkdir -p "$out"
stage=$(mktemp -d "$out/.windows-msi.XXXXXX")
trap 'rm -rf "$stage"' EXIT
timeout 300 cmake --install "$build" --prefix "$stage/files" --strip >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; die "installing $build failed"; }
for file in DetectPC2CorvaneConnection.exe corvane-detect.exe README.txt LICENSE.txt \
  corvane-detect.schema.json; do
  [ -f "$stage/files/$file" ] || die "the install of $build holds no $file"
done
msi=$out/corvane-detector-$version-$flavour.msi
# wixl takes a source folder relative to where the .wxs file lies.
cp "$here/windows/corvane-detector.wxs" "$stage/"
(cd "$stage" && timeout 300 wixl -a "$arch" -D Arch="$arch" -D Version="$version" \
  -D SourceDir=files -o "$msi" corvane-detector.wxs)
echo "$msi"

#!/usr/bin/env bash
# One zip with the Windows programs of both architectures:
#
#   packaging/windows-zip.sh OUT_DIR X64_BUILD [I686_BUILD]
#
# X64_BUILD and I686_BUILD are configured mingw-x64 / mingw-i686 build folders. Their two programs
# are (re)built, then one CPack ZIP run installs both build trees, stripped, the 64-bit one into
# win64/ and the 32-bit one into win32/, and writes OUT_DIR/corvane-detector-VERSION-windows.zip.
# Each folder also holds README.txt and LICENSE.txt, with CR LF line ends, and the JSON Schema
# of corvane-detect --json, corvane-detect.schema.json.
# Without I686_BUILD the zip holds win64/ only. Each build folder also makes its own zip with
# `cpack -G ZIP` (corvane-detector-VERSION-win64.zip, ...-win32.zip).
# The time stamp that strip writes into a program is SOURCE_DATE_EPOCH (default: the time of the
# last commit), so the same sources give the same zip.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

{ [ $# -ge 2 ] && [ $# -le 3 ]; } || die "usage: windows-zip.sh OUT_DIR X64_BUILD [I686_BUILD]"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
out=$(realpath -m "$1")
builds=("$(realpath -m "$2")")
flavours=(win64)
if [ $# -eq 3 ]; then
  builds+=("$(realpath -m "$3")")
  flavours+=(win32)
fi

for build in "${builds[@]}"; do
  [ -f "$build/CMakeCache.txt" ] || die "$build is not a configured build folder"
  grep -qs '^set(CMAKE_SYSTEM_NAME "Windows")' "$build"/CMakeFiles/*/CMakeSystem.cmake ||
    die "$build is not a Windows (mingw) build"
  # A folder configured before packaging/ existed has no CPack configuration yet: configure again.
  if [ ! -f "$build/CPackConfig.cmake" ]; then
    timeout 600 cmake "$build" >"$build/packaging-configure.log" 2>&1 ||
      { cat "$build/packaging-configure.log"; die "configuring $build failed"; }
  fi
  timeout 1800 cmake --build "$build" --target DetectPC2CorvaneConnection corvane-detect
done

# The CPack configuration of the 64-bit build, told to install every build tree given into a
# folder of its own.
projects=""
for i in "${!builds[@]}"; do
  projects+="${projects:+;}${builds[$i]};CorvaneDetector;ALL;/${flavours[$i]}"
done
mkdir -p "$out"
work=$(mktemp -d "$out/.windows-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/CPackWindowsZip.cmake" <<EOF
include("${builds[0]}/CPackConfig.cmake")
set(CPACK_GENERATOR ZIP)
set(CPACK_INSTALL_CMAKE_PROJECTS "$projects")
set(CPACK_PACKAGE_FILE_NAME "\${CPACK_PACKAGE_NAME}-\${CPACK_PACKAGE_VERSION}-windows")
EOF
timeout 600 cpack --config "$work/CPackWindowsZip.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; die "cpack failed"; }
zips=("$work"/cpack/*-windows.zip)
[ -f "${zips[0]}" ] || { cat "$work/cpack.log"; die "cpack made no zip"; }
# Both programs of every architecture, byte for byte as built and then stripped by the build's
# own strip.
top=$(basename "${zips[0]}" .zip)
for i in "${!builds[@]}"; do
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "${builds[$i]}/CMakeCache.txt")
  [ -x "$strip" ] || die "${builds[$i]} names no strip program"
  for program in DetectPC2CorvaneConnection corvane-detect; do
    built=${builds[$i]}/app/$program.exe
    "$strip" -o "$work/$program.exe" "$built"
    unzip -p "${zips[0]}" "$top/${flavours[$i]}/$program.exe" | cmp -s - "$work/$program.exe" ||
      die "the zip's ${flavours[$i]}/$program.exe is not the one built in ${builds[$i]}, stripped"
  done
done
# The texts beside them with Windows' line ends on every line, for Notepad.
for flavour in "${flavours[@]}"; do
  for text in README.txt LICENSE.txt; do
    unzip -p "${zips[0]}" "$top/$flavour/$text" >"$work/$text" ||
      die "the zip holds no $flavour/$text"
    if [ ! -s "$work/$text" ] || grep -qv $'\r$' "$work/$text"; then
      die "the zip's $flavour/$text has lines that do not end in CR LF"
    fi
  done
done
for flavour in "${flavours[@]}"; do
  unzip -p "${zips[0]}" "$top/$flavour/corvane-detect.schema.json" |
    cmp -s - "$(dirname "$0")/../app/corvane-detect.schema.json" ||
    die "the zip's $flavour/corvane-detect.schema.json is not app/corvane-detect.schema.json"
done
mv -f "${zips[0]}" "$out/"
echo "$out/$top.zip"

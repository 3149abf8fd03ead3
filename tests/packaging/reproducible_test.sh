#!/usr/bin/env bash
# One commit gives the same Debian packages byte for byte: the packages of PACKAGES_DIR are made
# again by packaging/build-packages.sh from nothing, in a build folder elsewhere, and each must
# have the same sha256.
#
#   tests/packaging/reproducible_test.sh [PACKAGES_DIR]
#
# PACKAGES_DIR defaults to build/packages, made by packaging/build-packages.sh of the same
# sources just before. Both runs take their dates from the same commit (SOURCE_DATE_EPOCH), and
# the second is made for the packages' own architecture (an ARM cross build for arm64, armhf).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"

packages=$(realpath -m "${1:-$src/build/packages}")
first=("$packages"/corvane-detect_*.deb "$packages"/corvane-detector_*.deb
  "$packages"/libcorvane-comm-dev_*.deb)
for deb in "${first[@]}"; do
  [ -f "$deb" ] || { echo "skipped: no $deb (run packaging/build-packages.sh)"; exit 77; }
done

# A fresh folder of another name and depth, so that neither an object left from the first build
# nor the build folder's path can make the packages alike.
again=$(mktemp -d "$src/build/reproducible.XXXXXX")
trap 'rm -rf "$again"' EXIT
arch=$(dpkg-deb -f "${first[0]}" Architecture)
"$src/packaging/build-packages.sh" --arch "$arch" --build-dir "$again/a/build" --out "$again/packages" \
  --windows-dir "$again/no-windows" >"$again/build.log" 2>&1 ||
  { cat "$again/build.log"; die "the second build failed"; }

rc=0
for deb in "${first[@]}"; do
  second=$again/packages/$(basename "$deb")
  [ -f "$second" ] || { echo "FAIL  the second build made no $(basename "$deb")"; rc=1; continue; }
  sum=$(sha256sum <"$deb" | cut -d' ' -f1)
  if [ "$sum" = "$(sha256sum <"$second" | cut -d' ' -f1)" ]; then
    echo "ok    $(basename "$deb"): sha256 $sum both times"
  else
    echo "FAIL  $(basename "$deb") differs between two builds of the same sources"
    command -v diffoscope >/dev/null && diffoscope "$deb" "$second" | head -n 60
    rc=1
  fi
done
[ $rc -eq 0 ] && echo "PASS"
exit $rc

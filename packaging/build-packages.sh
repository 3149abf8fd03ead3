#!/usr/bin/env bash
# Builds what we hand out:
#
#   packaging/build-packages.sh [--arch ARCH] [--build-dir DIR] [--windows-dir DIR] [--out DIR]
#
#   --arch ARCH        the Debian architecture of the packages: this machine's own (default), or
#                      arm64 or armhf, cross-compiled with the preset of that name; an ARM run
#                      makes no Windows zip
#   --build-dir DIR    the Linux build the package is made from (default build/package, for
#                      ARM build/package-ARCH: the release preset, or the ARM one, without tests
#                      and benchmarks)
#   --windows-dir DIR  where the Windows stage builds: DIR/x64 (mingw-x64) and DIR/i686
#                      (mingw-i686); default build/windows, as scripts/wine/test-windows.sh
#   --out DIR          where the packages go (default build/packages, for ARM
#                      build/packages-ARCH)
#
# Always makes the Debian packages (cpack -G DEB) from the Linux build: corvane-detect (the
# command), corvane-detector (the window program, depending on the first) and
# libcorvane-comm-dev (the serial port component for other programs), compiled with the
# hardening flags Debian builds its packages with (dpkg-buildflags, hardening=+all). Every date
# in them is SOURCE_DATE_EPOCH (default: the time of the last commit), so one commit gives the
# same packages byte for byte (tests/packaging/reproducible_test.sh). When DIR/x64 of the
# Windows stage is there, also the zip of the Windows programs (packaging/windows-zip.sh), with
# the 32-bit programs when DIR/i686 is there too, and an installer of each (packaging/
# windows-msi.sh) and the component's SDK zip of each width (packaging/windows-sdk-zip.sh).
# Prints the packages made.
# tests/packaging/install_test.sh then installs the Debian packages and tries them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

arch=$(dpkg --print-architecture)
build=""
windows=$src/build/windows
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?--arch needs an architecture}; shift 2 ;;
    --build-dir) build=$(realpath -m "${2:?--build-dir needs a folder}"); shift 2 ;;
    --windows-dir) windows=$(realpath -m "${2:?--windows-dir needs a folder}"); shift 2 ;;
    --out) out=$(realpath -m "${2:?--out needs a folder}"); shift 2 ;;
    *) die "unknown argument '$1' (see the top of $0)" ;;
  esac
done
preset=release
suffix=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  case $arch in
    arm64 | armhf) preset=$arch suffix=-$arch ;;
    *) die "no cross build for the architecture '$arch' (arm64, armhf)" ;;
  esac
  # dpkg-buildflags gives the flags of that architecture, and dpkg-shlibdeps (through cpack)
  # reads its libraries' packages.
  export DEB_HOST_ARCH=$arch
fi
build=${build:-$src/build/package$suffix}
out=${out:-$src/build/packages$suffix}

command -v convert >/dev/null || die "imagemagick's convert is missing (it makes the icon)"
command -v cpack >/dev/null || die "cpack is missing"
command -v dpkg-buildflags >/dev/null || die "dpkg-buildflags is missing (dpkg-dev)"

cd "$src"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH
# Debian's flags: fortified functions, the strong stack protector, a position-independent program,
# relocations read-only and bound at start (-z relro -z now). Their -ffile-prefix-map names the
# sources as "."; the build folder is named alike, so where it lies changes no byte.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags+=" -ffile-prefix-map=$build=build"
ldflags=$(dpkg-buildflags --get LDFLAGS)
mkdir -p "$build" "$out"
# Packages left from an earlier run must not pass for this run's.
rm -f "$out"/corvane-detect_*.deb "$out"/corvane-detector_*.deb "$out"/libcorvane-comm-dev_*.deb \
  "$out"/corvane-detector-*.zip "$out"/corvane-comm-sdk-*.zip \
  "$out"/corvane-detector-*.msi

# Only what the package holds, and the simulated device its test uses: the tests have their own
# builds, and a folder of its own keeps the package independent of them.
# The prefix /usr, as the packages install, and Debian's multiarch libdir (lib/<triplet>, named
# here: a cross build's compiler does not tell GNUInstallDirs), where the -dev package's archives
# and pkg-config file belong.
timeout 600 cmake --preset "$preset" -B "$build" -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH)" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$build/packaging-configure.log" 2>&1 ||
  { cat "$build/packaging-configure.log"; die "configuring $build failed"; }
[ -f "$build/CPackConfig.cmake" ] ||
  { cat "$build/packaging-configure.log"; die "$build has no packaging (see the log above)"; }
# The simulated device only natively: the install test runs it.
targets=(package_contents)
[ -n "$suffix" ] || targets+=(corvane-sim)
timeout 1800 cmake --build "$build" --target "${targets[@]}"

timeout 600 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/cpack" \
  >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; die "cpack (DEB) failed"; }
debs=("$build"/cpack/corvane-detect_*.deb "$build"/cpack/corvane-detector_*.deb
  "$build"/cpack/libcorvane-comm-dev_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { cat "$build/cpack.log"; die "cpack did not make $(basename "$deb")"; }
done
cp "${debs[@]}" "$out/"
rm -f "${debs[@]}"

if [ -n "$suffix" ]; then
  :  # the Windows programs go out with the native packages
elif [ -f "$windows/x64/CMakeCache.txt" ]; then
  windows_builds=("$windows/x64")
  [ -f "$windows/i686/CMakeCache.txt" ] && windows_builds+=("$windows/i686")
  "$src/packaging/windows-zip.sh" "$out" "${windows_builds[@]}" >/dev/null
  for windows_build in "${windows_builds[@]}"; do
    "$src/packaging/windows-msi.sh" "$out" "$windows_build" >/dev/null
    "$src/packaging/windows-sdk-zip.sh" "$out" "$windows_build" >/dev/null
  done
else
  echo "No Windows zip: $windows/x64 is not built (scripts/wine/test-windows.sh builds it)."
fi

echo "Packages in ${out#"$src"/}:"
for package in "$out"/corvane-detect* "$out"/libcorvane-comm-dev_* "$out"/corvane-comm-sdk-*; do
  [ -e "$package" ] || continue  # no SDK zip without the Windows builds
  printf '  %-48s %8d bytes\n' "$(basename "$package")" "$(stat -c %s "$package")"
done

#!/usr/bin/env bash
# The Debian packages as Debian's own tools judge them, without installing them: lintian with no
# error and no warning on either package; the window package's AppStream metainfo valid; the
# newest entries of the changelog and the metainfo name the packages' version.
#
#   tests/packaging/lint_test.sh [PACKAGES_DIR]
#
# PACKAGES_DIR defaults to build/packages (packaging/build-packages.sh). Prints lintian's whole
# report, information tags and overrides included. Exits 77 with the reason when it cannot run.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"

skip() {
  echo "skipped: $*"
  exit 77
}

packages=$(realpath -m "${1:-$src/build/packages}")
for tool in lintian appstreamcli dpkg-deb dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
debs=()
for name in corvane-detect corvane-detector libcorvane-comm-dev; do
  found=("$packages/$name"_*.deb)
  { [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ]; } ||
    skip "not exactly one package $name in $packages (run packaging/build-packages.sh)"
  debs+=("${found[0]}")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL  $*"
  failures=$((failures + 1))
}

# Errors and warnings fail, information tags are shown; the overrides that the packages carry
# (usr/share/lintian/overrides) are listed by a second run, which judges nothing. lintian says
# that it runs as root; that line is left out.
echo "lintian $(lintian --version | awk '{print $2}'):"
if lintian --display-info --fail-on error,warning "${debs[@]}" >"$work/lintian.txt" 2>&1; then
  lintian_rc=0
else
  lintian_rc=$?
fi
grep -v '^running with root privileges' "$work/lintian.txt" | sed 's/^/  /'
echo "overrides:"
lintian --show-overrides "${debs[@]}" 2>&1 | grep -E '^(O|N): ' | sed 's/^/  /' || true
if grep -q '^[EW]: ' "$work/lintian.txt" || [ $lintian_rc -ne 0 ]; then
  fail "lintian reports errors or warnings (exit status $lintian_rc)"
else
  echo "ok    lintian: no error, no warning"
fi

for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  rm -rf "$work/root"
  dpkg-deb -x "$deb" "$work/root"
  changelog_version=$(zcat "$work/root/usr/share/doc/$name/changelog.Debian.gz" |
    dpkg-parsechangelog -l - -S Version)
  if [ "$changelog_version" = "$version" ]; then
    echo "ok    $name: the changelog's newest entry is $version"
  else
    fail "$name: Version $version, the changelog's newest entry $changelog_version"
  fi
done

# The window package's metainfo, as installed.
rm -rf "$work/root"
dpkg-deb -x "${debs[1]}" "$work/root"
version=$(dpkg-deb -f "${debs[1]}" Version)
metainfo=$work/root/usr/share/metainfo/invalid.corvane_detector.DetectPC2CorvaneConnection.metainfo.xml
if [ ! -f "$metainfo" ]; then
  fail "corvane-detector holds no metainfo"
else
  if appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1; then
    echo "ok    appstreamcli validate"
  else
    fail "appstreamcli validate"
  fi
  sed 's/^/  /' "$work/appstream.txt"
  # The installed tree as a software centre reads it: the file's name, the desktop entry and the
  # icons it names, together.
  if appstreamcli validate-tree --no-net "$work/root" >"$work/appstream-tree.txt" 2>&1; then
    echo "ok    appstreamcli validate-tree"
  else
    fail "appstreamcli validate-tree"
  fi
  sed 's/^/  /' "$work/appstream-tree.txt"
  release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
  upstream=${version%-*}
  if [ "$release" = "$upstream" ]; then
    echo "ok    metainfo: the newest release is $upstream"
  else
    fail "metainfo: the newest release is '$release', the package's version $upstream"
  fi
fi

[ $failures -eq 0 ] || { echo "FAILED: $failures check(s)"; exit 1; }
echo "PASS"

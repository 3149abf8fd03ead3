#!/usr/bin/env bash
# The Windows installer of one build:
#
#   packaging/windows-msi.sh OUT_DIR BUILD [--per-user]
#
# BUILD is a configured mingw-x64 or mingw-i686 build folder. Its two programs are (re)built and
# installed stripped, with README.txt and LICENSE.txt, into a folder of our own; wixl (Debian's
# package wixl) makes OUT_DIR/corvane-detector-VERSION-win64.msi or ...-win32.msi of them from
# packaging/windows/corvane-detector.wxs. Prints the installer's path. --per-user makes
# ...-win64-user.msi instead: installed for one user into their local application data, with no
# administrator's rights, PATH (the feature OnPath) being that user's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib.sh
. "$here/../scripts/lib.sh"

{ [ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = --per-user ]; }; } ||
  die "usage: windows-msi.sh OUT_DIR BUILD [--per-user]"
scope=perMachine suffix="" path_name='=-*PATH'
[ $# -eq 2 ] || scope=perUser suffix=-user path_name='=-PATH'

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
# CORVANE_MSI_VERSION: another version for the same programs (the Windows stage's upgrade test).
version=${CORVANE_MSI_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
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
msi=$out/corvane-detector-$version-$flavour$suffix.msi
# wixl takes a source folder relative to where the .wxs file lies.
cp "$here/windows/corvane-detector.wxs" "$stage/"
(cd "$stage" && timeout 300 wixl -a "$arch" -D Arch="$arch" -D Version="$version" -D Scope="$scope" \
  -D SourceDir=files -o "$msi" corvane-detector.wxs)
# What wixl cannot say, written into its tables:
#  - the upgrade's range includes this version itself (WiX's AllowSameVersionUpgrades), so that
#    another build of one version replaces the installed one instead of adding a second entry;
#  - the feature OnPath appends the install folder to the system's PATH (the user's, for
#    --per-user), and takes it out again when removed (WiX's Environment with Part="last").
upgrade_code=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
upgrade_code=${upgrade_code^^}
[ -n "$upgrade_code" ] || die "wixl made $msi without an upgrade code"
queries=(
  "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
  "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
   VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
  "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL,
   \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE,
   \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
  "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
   VALUES ('PathEntry', '$path_name', '[~];[INSTALLDIR]', 'OnPath')"
  "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
   VALUES ('RemoveEnvironmentStrings', 3300)"
  "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
   VALUES ('WriteEnvironmentStrings', 5200)"
)
for query in "${queries[@]}"; do
  msibuild "$msi" -q "$query" >/dev/null 2>&1 || die "msibuild could not run on $msi: $query"
done
echo "$msi"

#!/usr/bin/env bash
# The Debian packages as a user gets them: the command's package corvane-detect installed alone
# with dpkg into this system (no window system among its dependencies, none loaded by its
# program) finding a simulated device; then the window's package corvane-detector, its files
# where the desktop entry and the manual pages say, the installed window program starting on a
# virtual X server and scanning; both removed again at the end, whatever happened.
#
#   tests/packaging/install_test.sh [PACKAGES_DIR [BUILD_DIR]]
#
# PACKAGES_DIR defaults to build/packages, where packaging/build-packages.sh puts exactly one
# package of each name;
# BUILD_DIR (default build/package, where build-packages.sh builds) provides the simulated device
# tools/corvane-sim/corvane-sim and receives the screenshot in test-artefacts/packaging/.
# Needs root for dpkg (CI runs as root); exits 77 with the reason when it cannot run. Never opens
# a serial port of the machine: every COM name goes through COMM_PORT_DIR to a pseudo-terminal.
#
# Not a ctest test: it needs the package that cpack makes after the build, and it installs into
# the system, which must not happen in every build configuration nor beside other tests. The test
# run calls it after packaging/build-packages.sh.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
readonly cli_package=corvane-detect window_package=corvane-detector
readonly title='Detect PC to Corvane Connection'

skip() {
  echo "skipped: $*"
  exit 77
}

packages=$(realpath -m "${1:-$src/build/packages}")
# the_package NAME: the one file of package NAME in the packages folder.
the_package() {
  local debs=("$packages/$1"_*.deb)
  { [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } ||
    skip "not exactly one package $1 in $packages (run packaging/build-packages.sh)"
  echo "${debs[0]}"
}
cli_deb=$(the_package $cli_package)
window_deb=$(the_package $window_package)
build=$(realpath -m "${2:-$src/build/package}")
simulator=$build/tools/corvane-sim/corvane-sim
artefacts=$build/test-artefacts/packaging

[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root (CI runs as root)"
[ -x "$simulator" ] || skip "no simulated device at $simulator"
for tool in dpkg dpkg-deb man python3 identify compare Xvfb xdpyinfo xdotool import xprop ldd tmux; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
pids=()
installed=()
failures=0
started=$SECONDS

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sim_stop_all
  xvfb_stop
  if [ ${#installed[@]} -gt 0 ]; then
    timeout 120 dpkg -r "${installed[@]}" >/dev/null 2>&1 ||
      echo "WARNING: dpkg -r ${installed[*]} failed"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# An interrupted run removes the package as well.
trap 'exit 130' INT TERM HUP

# check DESCRIPTION COMMAND...: one check; a failure is reported and counted, the run goes on.
check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    printf 'ok    %-70s %3ds\n' "$what" $((SECONDS - started))
  else
    echo "FAIL  $what"
    sed 's/^/      /' "$work/check.out"
    failures=$((failures + 1))
  fi
}

fatal() {
  echo "FAIL  $*"
  exit 1
}

# The value of KEY in the desktop entry's [Desktop Entry] group.
desktop_value() {
  sed -n "/^\[Desktop Entry\]/,/^\[/s/^$2=//p" "$1" | head -n 1
}

# --- the package files ------------------------------------------------------------------------

# fields_are_complete DEB NAME: the control fields a package needs, its name and the project's
# version.
fields_are_complete() {
  local deb=$1 name=$2 field value version
  for field in Package Version Architecture Maintainer Depends Section Description; do
    value=$(dpkg-deb -f "$deb" "$field")
    [ -n "$value" ] || { echo "no $field"; return 1; }
  done
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || { echo "wrong package name"; return 1; }
  # The project's version and the release of its packaging.
  version=$(sed -n 's/^project(CorvaneDetector VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
  [[ $(dpkg-deb -f "$deb" Version) =~ ^${version//./\\.}-[0-9]+$ ]] ||
    { echo "version $(dpkg-deb -f "$deb" Version), the project's is $version"; return 1; }
}

# The packages a Depends field names, one a line ("a (>= 1) | b" gives a and b).
depends_names() {
  dpkg-deb -f "$1" Depends | sed 's/[,|]/\n/g' | sed 's/([^)]*)//; s/^ *//; s/ *$//' | grep .
}

# The command's package pulls in no window system: no X11, FLTK or fonts.
cli_depends_on_no_window_system() {
  local found
  if found=$(depends_names "$cli_deb" | grep -E '^(libx|libfltk|libxft|libfontconfig|fonts-)'); then
    echo "Depends: $(dpkg-deb -f "$cli_deb" Depends)"
    echo "names the window system: $found"
    return 1
  fi
}

# The window's package brings the command's package of the same version, FLTK and the font the
# layout was measured in.
window_depends_on_command_fltk_and_font() {
  local depends version
  depends=$(dpkg-deb -f "$window_deb" Depends)
  version=$(dpkg-deb -f "$window_deb" Version)
  [[ $depends == *"$cli_package (= $version)"* ]] ||
    { echo "Depends names no $cli_package (= $version): $depends"; return 1; }
  [[ $depends == *libfltk1.3* ]] || { echo "Depends names no FLTK: $depends"; return 1; }
  depends_names "$window_deb" | grep -qx 'fonts-liberation' ||
    { echo "Depends names no fonts-liberation: $depends"; return 1; }
}

# holds_exactly DEB FILE...: exactly these files, nothing more (no headers, libraries or build
# leftovers); programs executable, data not; everything owned by root.
holds_exactly() {
  local deb=$1
  shift
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
  printf '%s\n' "$@" | sort >"$work/expected"
  diff "$work/expected" "$work/files"
  dpkg-deb -c "$deb" | awk '
    $2 != "root/root" { print "not root-owned: " $6; bad = 1 }
    $6 ~ /\/bin\/./ && $1 != "-rwxr-xr-x" { print "mode " $1 ": " $6; bad = 1 }
    $6 ~ /\/share\// && $1 !~ /^d/ && $1 != "-rw-r--r--" { print "mode " $1 ": " $6; bad = 1 }
    END { exit bad }'
}

readonly icon_sizes=(32 48 128)
# package_docs NAME: the copyright file and the changelog of package NAME.
package_docs() {
  printf '%s\n' "./usr/share/doc/$1/copyright" "./usr/share/doc/$1/changelog.Debian.gz"
}
readonly installed_schema=/usr/share/corvane-detect/corvane-detect.schema.json
mapfile -t cli_files < <(printf '%s\n' ./usr/bin/corvane-detect \
  ./usr/share/man/man1/corvane-detect.1.gz ".$installed_schema" \
  ./usr/share/bash-completion/completions/corvane-detect
  package_docs $cli_package)
mapfile -t window_files < <(printf '%s\n' ./usr/bin/DetectPC2CorvaneConnection \
  ./usr/share/applications/DetectPC2CorvaneConnection.desktop \
  ./usr/share/metainfo/invalid.corvane_detector.DetectPC2CorvaneConnection.metainfo.xml \
  ./usr/share/man/man1/DetectPC2CorvaneConnection.1.gz
  for size in "${icon_sizes[@]}"; do
    echo "./usr/share/icons/hicolor/${size}x$size/apps/DetectPC2CorvaneConnection.png"
  done
  package_docs $window_package)

echo "Packages: $cli_deb, $window_deb"
check "$cli_package: control fields, the project's version" \
  fields_are_complete "$cli_deb" $cli_package
check "$window_package: control fields, the project's version" \
  fields_are_complete "$window_deb" $window_package
check "$cli_package: Depends names no X11, FLTK or fonts" cli_depends_on_no_window_system
check "$window_package: Depends names $cli_package, FLTK, fonts-liberation" \
  window_depends_on_command_fltk_and_font
check "$cli_package: holds exactly the command, its manual page, JSON Schema, bash completion, copyright, changelog" \
  holds_exactly "$cli_deb" "${cli_files[@]}"
check "$window_package: holds exactly the window program, desktop entry, metainfo, icons..." \
  holds_exactly "$window_deb" "${window_files[@]}"

# --- installing -------------------------------------------------------------------------------

# install_package NAME DEB: dpkg -i; the run ends here when it fails.
install_package() {
  if dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; then
    echo "note  $1 was installed before this test; it is replaced and removed at the end"
  fi
  installed=("$1" "${installed[@]}")
  timeout 300 dpkg -i "$2" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fatal "dpkg -i $2"; }
  printf 'ok    %-70s %3ds\n' "dpkg -i $(basename "$2")" $((SECONDS - started))
}

# The window package first out, so that the command's package can go alone.
for package in $window_package $cli_package; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
    { timeout 120 dpkg -r "$package" >/dev/null 2>&1 || fatal "dpkg -r $package (installed before)"; }
done
install_package $cli_package "$cli_deb"

# The installed command, as the loader resolves it: no library of the window system.
cli_loads_no_window_system() {
  local found
  ldd /usr/bin/corvane-detect >"$work/ldd" || { cat "$work/ldd"; return 1; }
  if grep 'not found' "$work/ldd"; then return 1; fi
  if found=$(grep -E 'lib(X11|Xft|Xext|Xrender|xcb|fltk|fontconfig|freetype)' "$work/ldd"); then
    echo "loads: $found"
    return 1
  fi
}
check "$cli_package: the installed program loads no X11, FLTK or font library" \
  cli_loads_no_window_system

# Paths dpkg is told to leave out here (as in some container images) cannot be checked.
excluded_by_dpkg() {
  local patterns pattern
  mapfile -t patterns < <(grep -hs '^path-exclude' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* |
    awk '{print $2}')
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}

desktop=/usr/share/applications/DetectPC2CorvaneConnection.desktop

desktop_entry_is_sound() {
  [ -f "$desktop" ] || { echo "no $desktop"; return 1; }
  [ "$(desktop_value "$desktop" Type)" = Application ] ||
    { echo "Type is not Application"; return 1; }
  [ "$(desktop_value "$desktop" Name)" = "$title" ] || { echo "Name is not '$title'"; return 1; }
  [ "$(desktop_value "$desktop" Categories)" = "Utility;" ] ||
    { echo "Categories is not Utility;"; return 1; }
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi
}

# Exec names a program of the package that the system finds on its own search path.
desktop_exec_is_installed() {
  local exec path
  exec=$(desktop_value "$desktop" Exec)
  exec=${exec%% *}
  path=$(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v "$exec") ||
    { echo "Exec=$exec is not on the search path"; return 1; }
  [ "$path" = "/usr/bin/$exec" ] || { echo "Exec=$exec resolves to $path"; return 1; }
  [[ $(dpkg -S "$path") == "$window_package: $path" ]] ||
    { echo "$path is not the package's"; return 1; }
}

# Icon names a PNG in the hicolor theme for each size, each showing the program's own MAINICON
# of that size, every pixel and its transparency as in the Windows icon resource.
desktop_icon_is_installed() {
  local icon png size frame differing
  icon=$(desktop_value "$desktop" Icon)
  for size in "${icon_sizes[@]}"; do
    png=/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [ -f "$png" ] || { echo "Icon=$icon: no $png"; return 1; }
    [ "$(identify -format '%m %w %h' "$png")" = "PNG $size $size" ] ||
      { echo "$png: $(identify "$png")"; return 1; }
    frame=$(identify -format '%p %w\n' "$src/app/icon/MAINICON.ico" | awk -v s="$size" '$2 == s {print $1}')
    [ -n "$frame" ] || { echo "app/icon/MAINICON.ico has no picture of $size pixels"; return 1; }
    differing=$(compare -metric AE "ico:$src/app/icon/MAINICON.ico[$frame]" "$png" null: 2>&1) ||
      true
    [ "$differing" = 0 ] ||
      { echo "$png: $differing pixels differ from app/icon/MAINICON.ico"; return 1; }
  done
}

# The running window's WM_CLASS (xprop: WM_CLASS(STRING) = "instance", "class") names the class
# that the desktop entry's StartupWMClass gives, so that a dock puts the window with its launcher.
window_class_is_the_desktop_entrys() {
  local wanted class
  wanted=$(desktop_value "$desktop" StartupWMClass)
  [ -n "$wanted" ] || { echo "the desktop entry has no StartupWMClass"; return 1; }
  class=$(timeout 5 xprop -id "$window" WM_CLASS) || { echo "xprop: $class"; return 1; }
  class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$class")
  [ "$class" = "$wanted" ] ||
    { echo "the window's WM_CLASS class is '$class', StartupWMClass is '$wanted'"; return 1; }
}

# manual_pages_are_installed PROGRAM...: each has a manual page that man finds by the program's
# name, renders without a warning and that names the program.
manual_pages_are_installed() {
  local program page rc=0
  for program in "$@"; do
    page=/usr/share/man/man1/$program.1.gz
    if [ ! -f "$page" ] && excluded_by_dpkg "$page"; then
      echo "(dpkg here leaves out $page)"
      continue
    fi
    if [ "$(man -w "$program" 2>&1)" != "$page" ]; then
      echo "man -w $program: $(man -w "$program" 2>&1)"
      rc=1
      continue
    fi
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/man.txt" 2>"$work/man.err" || rc=1
    [ ! -s "$work/man.err" ] || { echo "$page:"; cat "$work/man.err"; rc=1; }
    grep -Eq "^ *$program +- " "$work/man.txt" || { echo "$page does not name $program"; rc=1; }
    grep -q '@PROJECT_VERSION@' "$work/man.txt" && { echo "$page: version not filled in"; rc=1; }
  done
  return $rc
}

window_libraries_are_found() {
  if ldd /usr/bin/DetectPC2CorvaneConnection | grep 'not found'; then return 1; fi
}

check "$cli_package: manual page found by name, no warnings" \
  manual_pages_are_installed corvane-detect

# --- the installed command line, against a simulated device on COM3 ---------------------------

ports=$work/ports
mkdir "$ports"
SIM_LOG_DIR=$work sim_start "$simulator" "$ports" 3 --mode answer ||
  fatal "the simulated device did not start"

# run_detector EXPECTED-STATUS EXPECTED-LINE ARGUMENTS...: the installed corvane-detect, found on
# the system's search path, with the COM names of our port directory only.
run_detector() {
  local status=$1 line=$2 rc=0
  shift 2
  COMM_PORT_DIR=$ports PATH=/usr/bin:/bin timeout 60 corvane-detect "$@" >"$work/out" 2>&1 || rc=$?
  [ $rc -eq "$status" ] || { echo "exit status $rc, expected $status"; cat "$work/out"; return 1; }
  [ "$(cat "$work/out")" = "$line" ] ||
    { echo "printed '$(cat "$work/out")', expected '$line'"; return 1; }
}

check "corvane-detect --port COM3 finds the device" \
  run_detector 0 "Found Corvane at COM3." --port COM3
check "corvane-detect --port COM4 (nothing there) fails" run_detector 1 "Failed!" --port COM4
check "corvane-detect without --port finds it on COM3" run_detector 0 "Found Corvane at COM3."
# The package's version without a Debian revision is the project's.
package_version=$(dpkg-query -W -f='${Version}' $cli_package)
check "corvane-detect --version is the package's" \
  run_detector 0 "corvane-detect ${package_version%%-*}" --version

# documents_pass_the_installed_schema: the installed command's scan and list documents, checked
# against the schema the package installed (the one the manual page names), as the program's
# own tests check theirs; and the manual page names it.
documents_pass_the_installed_schema() {
  local arguments faults rc=0
  [ -f "$installed_schema" ] || { echo "no $installed_schema"; return 1; }
  for arguments in "--json --port COM3" "--json" "--list --json"; do
    # shellcheck disable=SC2086 # the arguments are words of our own
    COMM_PORT_DIR=$ports PATH=/usr/bin:/bin timeout 60 corvane-detect $arguments \
      >"$work/document.json" 2>/dev/null || true
    faults=$(python3 "$src/tests/app/check_json.py" --closed "$installed_schema" \
      "$work/document.json") || { echo "corvane-detect $arguments: $faults"; rc=1; }
  done
  # The page as the package holds it (dpkg may be told to leave manual pages out here).
  dpkg-deb --fsys-tarfile "$cli_deb" | tar -xO ./usr/share/man/man1/corvane-detect.1.gz | zcat |
    grep -qF "${installed_schema//-/\\-}" ||
    { echo "the manual page does not name $installed_schema"; rc=1; }
  return $rc
}
check "$cli_package: its --json documents pass the installed schema, which the manual page names" \
  documents_pass_the_installed_schema

# The installed completion, where bash-completion looks for it, in a terminal: Tab pressed.
installed_completion_completes() {
  bash "$src/tests/app/completion_test.sh" /usr/bin/corvane-detect \
    /usr/share/bash-completion/completions/corvane-detect >"$work/completion.log" 2>&1 ||
    { cat "$work/completion.log"; return 1; }
}
check "$cli_package: its bash completion completes options and COM names" \
  installed_completion_completes

# --- the window's package ---------------------------------------------------------------------

install_package $window_package "$window_deb"
check "desktop entry: Type, Name, Categories" desktop_entry_is_sound
check "desktop entry: Exec is the package's program on the search path" desktop_exec_is_installed
check "desktop entry: Icon is MAINICON in the hicolor theme at ${icon_sizes[*]} pixels" \
  desktop_icon_is_installed
check "$window_package: manual page found by name, no warnings" \
  manual_pages_are_installed DetectPC2CorvaneConnection
check "$window_package: the window program's shared libraries are all installed" \
  window_libraries_are_found

# --- the installed window program on a virtual X server ---------------------------------------

xvfb_start "$work" || fatal "Xvfb did not start"
display_answers() { timeout 5 xdpyinfo >/dev/null 2>&1; }
wait_for 10 "$xvfb_pid" display_answers || fatal "the display $DISPLAY does not answer"

# The program reports its controls' changes on stderr (CORVANE_VCL_TRACE=1).
COMM_PORT_DIR=$ports CORVANE_VCL_TRACE=1 PATH=/usr/bin:/bin \
  timeout 60 DetectPC2CorvaneConnection >"$work/trace" 2>&1 &
guard_pid=$!
pids+=("$guard_pid")

window=$(timeout 15 xdotool search --sync --name "^${title}\$" 2>/dev/null | head -n 1) || true
if [ -z "$window" ]; then
  cat "$work/trace"
  fatal "the installed window program shows no window titled '$title'"
fi
printf 'ok    %-70s %3ds\n' "the installed window program shows its window" $((SECONDS - started))
check "the window's WM_CLASS is the desktop entry's StartupWMClass" \
  window_class_is_the_desktop_entrys
program_pid=$(pgrep -P "$guard_pid" | head -n 1) || true
[ -n "$program_pid" ] || fatal "the window program's process was not found"

# One scan with "Auto-detect COM Port" ticked, as it starts: COM1 and COM2 are missing, COM3
# answers.
expect_line() {
  wait_for 15 "" grep -qxF -- "$1" "$work/trace" && return 0
  echo "the program never reported '$1'; it reported:"
  cat "$work/trace"
  return 1
}
xdotool mousemove --window "$window" 172 64 click 1
check "a click on Detect Connection finds the device on COM3" \
  expect_line "lbPrompt.Caption=Found Corvane at COM3."

mkdir -p "$artefacts"
xdotool mousemove 0 0
sleep 0.3
check "screenshot" import -window root "$artefacts/installed-window.png"

# Closed by its process id; it must be gone within 5 s.
kill -TERM "$program_pid"
ended() {
  wait_for 5 "" has_ended "$program_pid" && return 0
  echo "still running after 5 s"
  kill -KILL "$program_pid" 2>/dev/null
  return 1
}
check "the window program ends when told to" ended
wait "$guard_pid" 2>/dev/null || true

# --- removing ---------------------------------------------------------------------------------

removed_cleanly() {
  timeout 120 dpkg -r "${installed[@]}" >"$work/dpkg-r.log" 2>&1 ||
    { cat "$work/dpkg-r.log"; return 1; }
  installed=()
  local path
  for path in "${cli_files[@]#.}" "${window_files[@]#.}"; do
    [ ! -e "$path" ] || { echo "left behind: $path"; return 1; }
  done
}
check "dpkg -r of both packages removes every file" removed_cleanly

if [ $failures -ne 0 ]; then
  echo "FAILED: $failures check(s)"
  exit 1
fi
echo "PASS (screenshot: $artefacts/installed-window.png)"

#!/usr/bin/env bash
# The manual pages the build made render without a warning: groff's own warnings (-ww), the
# check man-db runs as lintian does (man --warnings), and a NAME line that lexgrog reads, which
# mandb needs for whatis and apropos.
#
#   tests/packaging/man_render_test.sh PAGE...
#
# Exits 77 when groff is not installed.
set -euo pipefail
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
[ $# -gt 0 ] || { echo "usage: $0 PAGE..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check WHAT COMMAND...: COMMAND must succeed and write nothing on stderr.
check() {
  local what=$1
  shift
  if "$@" >"$work/stdout" 2>"$work/stderr" && [ ! -s "$work/stderr" ]; then
    echo "ok    $what"
  else
    echo "FAIL  $what:"
    sed 's/^/  /' "$work/stderr"
    # lexgrog says on stdout what it could not parse.
    [ "$1" != lexgrog ] || sed 's/^/  /' "$work/stdout"
    failures=$((failures + 1))
  fi
}

for page in "$@"; do
  name=$(basename "$page")
  [ -s "$page" ] || { echo "FAIL  $page is missing or empty"; failures=$((failures + 1)); continue; }
  check "$name: groff -man -ww" groff -man -ww -z -Tutf8 "$page"
  if command -v man >/dev/null; then
    check "$name: man --warnings" env MANWIDTH=80 MANROFFSEQ= man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
  fi
  if command -v lexgrog >/dev/null; then
    check "$name: lexgrog reads its NAME" lexgrog "$page"
  fi
done
[ $failures -eq 0 ] || { echo "FAILED: $failures check(s)"; exit 1; }
echo "PASS"

#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark, then lists the figures that have a
# goal. What each figure means: docs/benchmarks.md.
#   bench/run.sh [serial|scan|monitor ...]     (default: all three)
# BENCH_BUILD_DIR picks the build folder (default build/release).
# Ports are pseudo-terminals in temporary port maps only; the window runs on a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

build_dir=${BENCH_BUILD_DIR:-build/release}
selected=("$@")
[ ${#selected[@]} -eq 0 ] && selected=(serial scan monitor)
for name in "${selected[@]}"; do
  case $name in serial | scan | monitor) ;; *)
    echo "usage: bench/run.sh [serial|scan|monitor ...]" >&2
    exit 2
    ;;
  esac
done

work=$(mktemp -d)
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  xvfb_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# libserialport is a contender of bench_serial; the build leaves it out where it is missing.
if [[ " ${selected[*]} " == *" serial "* ]] && ! pkg-config --exists libserialport 2>/dev/null; then
  install_packages libserialport-dev ||
    echo "libserialport-dev could not be installed: that contender is skipped"
fi

echo "== building ($build_dir, release)"
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target bench_serial bench_monitor bench_scan | tail -n 1

# The window figures need an X server: a private virtual one, whose number the server picks.
unset DISPLAY
if [[ " ${selected[*]} " == *" scan "* ]]; then
  if command -v Xvfb >/dev/null; then
    xvfb_start "$work" || echo "window figures skipped"
  else
    echo "Xvfb is not installed: window figures skipped"
  fi
fi

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for name in "${selected[@]}"; do
  # A hang is a failure, not a figure.
  if ! timeout 180 "$build_dir/bench/bench_$name" | tee -a "$work/results"; then
    echo "bench_$name FAILED" | tee -a "$work/results"
    status=1
  fi
done

echo
echo "== figures with a goal"
grep -E '\| (met|MISSED) +\|$' "$work/results" | cut -d'|' -f2-4,6-8 || true
if grep -q '^ratio ' "$work/results"; then
  echo
  echo "== open-close ratios, median of the rounds (spread over the rounds)"
  grep '^ratio ' "$work/results"
fi
missed=$(grep -cE '\| MISSED +\|$' "$work/results" || true)
echo "== goals missed: $missed"
exit $status

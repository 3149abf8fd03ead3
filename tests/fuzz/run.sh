#!/usr/bin/env bash
# The fuzz stage: each fuzz target of BUILD (the fuzz preset's build folder) replays the inputs
# kept in regressions/, then fuzzes for SECONDS (default 14; FUZZ_SECONDS) from its seeds in
# corpus/ and what earlier runs found (kept in BUILD/fuzz-corpus, outside the repository). A
# crash fails the stage, and its input is copied into regressions/<target>/, to be committed:
# from then on every run replays it, here and in the other builds' ctest.
#   tests/fuzz/run.sh BUILD [SECONDS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:?usage: run.sh BUILD [SECONDS]}
seconds=${2:-${FUZZ_SECONDS:-14}}
rc=0
summary=()
# The targets' own folders go here, not into the user's temporary folder; a crash, which ends a
# target without its cleanup, leaves them here, and the stage says so.
export TMPDIR=$build/fuzz-tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
for target in text_escape command_line str_to_int com_names; do
  program=$build/tests/fuzz/fuzz_$target
  if [ ! -x "$program" ]; then
    echo "fuzz: $program is missing (build the fuzz preset)" >&2
    exit 1
  fi
  regressions=$here/regressions/$target
  work=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  rm -f "$artifacts"/*

  kept=()
  [ -d "$regressions" ] && mapfile -t kept < <(find "$regressions" -type f | sort)
  if [ ${#kept[@]} -gt 0 ] && ! "$program" "${kept[@]}" >"$log.regressions" 2>&1; then
    echo "fuzz_$target: a kept regression input fails again (see $log.regressions)" >&2
    tail -n 20 "$log.regressions" >&2
    rc=1
    continue
  fi

  # -timeout: one input that takes this long is a hang, and kept as one.
  if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$here/corpus/$target" >"$log" 2>&1; then
    rc=1
    echo "fuzz_$target: failed (see $log)" >&2
    grep -E 'fuzz check failed|ERROR:|SUMMARY:' "$log" | head -n 5 >&2
    for found in "$artifacts"/*; do
      [ -f "$found" ] || continue
      mkdir -p "$regressions"
      cp "$found" "$regressions/"
      echo "fuzz_$target: its input is kept as ${regressions#"$repo/"}/$(basename "$found")" >&2
    done
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1)
  summary+=("$(printf '%-14s %10s executions  %s  (%d regression inputs)' "$target" \
    "${executions:-?}" "${coverage:-no coverage line}" "${#kept[@]}")")
done
printf '%s\n' "${summary[@]}"
if [ -n "$(ls -A "$TMPDIR")" ]; then
  echo "fuzz: left behind in $TMPDIR: $(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%f ')" >&2
  rc=1
fi
rm -rf "$TMPDIR"
exit $rc

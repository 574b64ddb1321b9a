#!/usr/bin/env bash
# Runs every fuzz target of a build for a given number of seconds each, starting
# from its committed seed corpus (fuzz/corpus/<target>/). Fails on any finding.
# The mutation seed is fixed (FUZZ_SEED, default 1), so a run explores the same
# inputs in the same order every time and a shorter run explores a prefix of a
# longer one: what passed here for longer passes in CI.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$build"/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$here/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "--- $name: ${seconds}s"
  if ! "$target" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$here/artifacts/$name-" -print_final_stats=1 "$work" 2>"$work.log"; then
    tail -50 "$work.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$work.log" | tail -2
  fi
  rm -rf "$work" "$work.log"
done
exit $status

#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds,
# starting from the seed corpus under tests/fuzz/corpus/<target> when present.
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for target in "$build"/tests/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/tests/fuzz/corpus/$name" ] && seeds=("$root/tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" > "$work/out.txt" 2>&1; then
    tail -40 "$work/out.txt"
    echo "fuzz: $name FAILED (artifacts in $work)"
    status=1
  else
    tail -1 "$work/out.txt"
    rm -rf "$work"
  fi
done
exit $status

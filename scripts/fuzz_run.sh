#!/usr/bin/env bash
# fuzz_run.sh <targets folder> <seeds folder> <corpus folder> <seconds>: runs every *_fuzz
# program of the targets folder, first on each file of its seeds (<seeds>/<name>, when present),
# then fuzzing for the given time from its corpus (<corpus>/<name>) and its seeds. Goes on
# after a failure; prints each failure's output and exits 1 when any target failed on its
# seeds or crashed, or when there is no target at all.
set -uo pipefail
targets=$1 seeds_root=$2 corpus_root=$3 seconds=$4
failed=()
found=0
for target in "$targets"/*_fuzz; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  seeds="$seeds_root/$name"
  corpus="$corpus_root/$name"
  mkdir -p "$corpus"
  output=$(mktemp)
  if [ -d "$seeds" ]; then
    echo "== $name on its seeds"
    if ! "$target" "$seeds"/* >"$output" 2>&1; then
      tail -n 30 "$output"
      failed+=("$name (seeds)")
      rm -f "$output"
      continue
    fi
  else
    seeds=""
  fi
  echo "== $name for ${seconds}s"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"} \
      >"$output" 2>&1; then
    tail -n 4 "$output"
  else
    tail -n 30 "$output"
    failed+=("$name (fuzzing)")
  fi
  rm -f "$output"
done
if [ "$found" -eq 0 ]; then
  echo "fuzz: no *_fuzz program in $targets" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  printf 'fuzz: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "fuzz: every target passed"

#!/usr/bin/env bash
# fuzz_run_test.sh <fuzz_run.sh>: the fuzz runner against stand-in targets, one table row per
# way a target can behave: the run fails exactly when a target fails on its seeds or while
# fuzzing, names that target, and still runs the targets after it.
set -uo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stand-in target: "$1" is what it does on its seeds, "$2" while fuzzing (pass or fail).
# Seeds are run as files, fuzzing is asked for with -max_total_time.
stand_in() {
  cat >"$3" <<SCRIPT
#!/bin/sh
echo "\$(basename "\$0") \$*" >>"$work/ran"
case "\$1" in
  -max_total_time=*) [ "$2" = pass ] ;;
  *) [ "$1" = pass ] ;;
esac
SCRIPT
  chmod +x "$3"
}

status=0
# name | on seeds | while fuzzing | expected exit | expected failure text
while IFS='|' read -r name seeds fuzzing want text; do
  rm -rf "$work/case" "$work/ran"
  mkdir -p "$work/case/targets" "$work/case/seeds/a_fuzz" "$work/case/seeds/b_fuzz"
  echo seed >"$work/case/seeds/a_fuzz/one"
  echo seed >"$work/case/seeds/b_fuzz/one"
  stand_in "$seeds" "$fuzzing" "$work/case/targets/a_fuzz"
  stand_in pass pass "$work/case/targets/b_fuzz"
  "$runner" "$work/case/targets" "$work/case/seeds" "$work/case/corpus" 1 >"$work/out" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: exit $got, expected $want"; cat "$work/out"; status=1
  fi
  if [ -n "$text" ] && ! grep -qF "$text" "$work/out"; then
    echo "FAIL $name: no \"$text\" in the output"; cat "$work/out"; status=1
  fi
  if ! grep -q '^b_fuzz -max_total_time=1' "$work/ran"; then
    echo "FAIL $name: the next target was not fuzzed"; status=1
  fi
done <<'TABLE'
all pass|pass|pass|0|every target passed
fails on its seeds|fail|pass|1|failed: a_fuzz (seeds)
crashes while fuzzing|pass|fail|1|failed: a_fuzz (fuzzing)
TABLE

# No target at all is a failure too.
mkdir -p "$work/none"
if "$runner" "$work/none" "$work/none" "$work/none/corpus" 1 >/dev/null 2>&1; then
  echo "FAIL no targets: exit 0"; status=1
fi
[ "$status" -eq 0 ] && echo "fuzz runner: all cases pass"
exit "$status"

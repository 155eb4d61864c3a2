#!/usr/bin/env bash
# test_windows.sh [CTEST ARGS...]: runs the Windows flavour's tests (build/windows, made by
# `scripts/build.sh windows`) under Wine, with one Wine server kept for the whole run, and lists
# the tests that the flavour leaves out and why.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/windows
export OSTRIN_WINE_PREFIX=$PWD/$dir/wine/prefix
wine=${OSTRIN_WINE_DIR:-/usr/lib/wine}
export WINEPREFIX=$OSTRIN_WINE_PREFIX WINEDEBUG=-all
# A persistent server, started with the prefix before ctest: Wine's helper processes started by
# the first test would otherwise hold ctest's output pipe open.
stop_server() { "$wine/wineserver" -k 2>/dev/null || true; }
trap stop_server EXIT
mkdir -p "$OSTRIN_WINE_PREFIX"
"$wine/wineserver" -p
bash scripts/wine_run.sh wineboot </dev/null >/dev/null 2>&1
echo "== windows: left out"
cat "$dir/windows_left_out.txt"
echo "== windows: tests"
nice -n 19 ctest --test-dir "$dir" --output-on-failure -j2 "$@"

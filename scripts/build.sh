#!/usr/bin/env bash
# build.sh [default|asan|tsan] [cmake -D options...]: configures (once, and again whenever
# options are given) and builds one flavour under build/<flavour>.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-default}
shift || true
case "$flavour" in
  default) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "build.sh: unknown flavour $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
mkdir -p build
if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -G Ninja -DOSTRIN_SANITIZE="$sanitize" "$@" >"$dir.configure.log" || { cat "$dir.configure.log" >&2; exit 1; }
fi
cmake --build "$dir" -j"$(nproc)"

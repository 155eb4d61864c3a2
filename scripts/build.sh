#!/usr/bin/env bash
# build.sh [default|asan|tsan|demo|release] [cmake -D options...]: configures (once, and again
# whenever the options given differ from the last ones) and builds one flavour under
# build/<flavour>.
# demo is the shell alone, without tests and benchmarks, for scripts/run.sh; release is the
# same, optimised without debug information, for scripts/package.sh. windows is the units that
# build for Windows so far and their tests, cross-built with mingw-w64 against the libraries of
# scripts/windows_deps.sh; scripts/test_windows.sh runs the tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-default}
shift || true
flags=()
case "$flavour" in
  default) sanitize="" ;;
  # The benchmarks measure the plain build only.
  asan) sanitize="address"; flags=(-DOSTRIN_BENCH=OFF) ;;
  tsan) sanitize="thread"; flags=(-DOSTRIN_BENCH=OFF) ;;
  demo) sanitize=""; flags=(-DBUILD_TESTING=OFF -DOSTRIN_BENCH=OFF) ;;
  release) sanitize=""; flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOSTRIN_BENCH=OFF) ;;
  windows)
    sanitize=""
    deps=$(bash scripts/windows_deps.sh)
    mapfile -t flags <<<"$deps"
    # Libraries of other versions: configure again.
    [ "$deps" = "$(cat build/windows.deps 2>/dev/null)" ] || rm -f build/windows/build.ninja
    mkdir -p build && printf '%s\n' "$deps" >build/windows.deps
    flags+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DOSTRIN_BENCH=OFF
           "-DCMAKE_CROSSCOMPILING_EMULATOR=env;OSTRIN_WINE_PREFIX=$PWD/build/windows/wine/prefix;bash;$PWD/scripts/wine_run.sh")
    ;;
  *) echo "build.sh: unknown flavour $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
mkdir -p build
if [ ! -f "$dir/build.ninja" ] || { [ $# -gt 0 ] && [ "$*" != "$(cat "$dir.options" 2>/dev/null)" ]; }; then
  cmake -S . -B "$dir" -G Ninja -DOSTRIN_SANITIZE="$sanitize" "${flags[@]}" "$@" >"$dir.configure.log" || { cat "$dir.configure.log" >&2; exit 1; }
  printf '%s' "$*" >"$dir.options"
fi
cmake --build "$dir" -j"$(nproc)"

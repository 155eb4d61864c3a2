#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang 16 (installed on demand) and runs
# each on its seeds (fuzz/seeds/<target>), then for the given time (default 60 s); exits 1 when
# a target fails on its seeds or crashes (scripts/fuzz_run.sh). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang-16 libclang-rt-16-dev
seconds=${1:-60}
if [ ! -f build/fuzz/build.ninja ]; then
  CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DOSTRIN_FUZZ=ON -DBUILD_TESTING=OFF \
    -DOSTRIN_BENCH=OFF -DOSTRIN_SANITIZE=address >/dev/null
fi
cmake --build build/fuzz -j"$(nproc)"
exec bash scripts/fuzz_run.sh build/fuzz/fuzz fuzz/seeds build/fuzz/corpus "$seconds"

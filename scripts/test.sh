#!/usr/bin/env bash
# The whole test suite: installs what it needs, checks the format of every C++ file, then
# builds and runs every suite plainly, under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
# What GLib's threads hold (tests/lsan.supp, tests/tsan.supp say why).
export LSAN_OPTIONS=use_tls=0:suppressions=$PWD/tests/lsan.supp

echo "== format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# Each flavour's suite runs while the next flavour builds. The builds take only what the suites
# leave of the processors (nice 19): the tests' time limits are the ones that must hold.
pending=""  # the flavour whose suite runs in the background
suite_pid=""
finish_suite() {  # waits for it, then shows its output; fails when it failed
  [ -n "$pending" ] || return 0
  local status=0
  wait "$suite_pid" || status=$?
  echo "== $pending: tests"
  cat "build/$pending.ctest.log"
  pending=""
  return "$status"
}
trap 'finish_suite || true' EXIT  # a build that fails still shows the suite beside it
for flavour in default asan tsan; do
  echo "== $flavour"
  nice -n 19 bash scripts/build.sh "$flavour"
  # The demo's end-to-end test runs the README's run command against this build.
  [ "$flavour" != default ] || OSTRIN_DEMO_BUILD_ONLY=1 nice -n 19 bash scripts/run.sh
  finish_suite
  ctest --test-dir "build/$flavour" --output-on-failure -j2 >"build/$flavour.ctest.log" 2>&1 &
  suite_pid=$!
  pending=$flavour
done
finish_suite

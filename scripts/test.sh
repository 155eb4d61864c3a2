#!/usr/bin/env bash
# The whole test suite: installs what it needs, checks the format of every C++ file, then
# builds and runs every suite plainly, under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer, then the Windows flavour's suites under Wine.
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

# Each suite runs while the next flavour builds, the build taking only what the suite leaves of
# the processors (nice 19); the last suite runs alone.
suite_pid=""
suite_name=""
finish_suite() {  # waits for the suite running beside a build, shows its output; fails when it failed
  [ -n "$suite_pid" ] || return 0
  local status=0
  wait "$suite_pid" || status=$?
  suite_pid=""
  echo "== $suite_name: tests"
  cat "build/$suite_name.ctest.log"
  return "$status"
}
start_suite() {  # start_suite FLAVOUR [JOBS]: runs its suite in the background
  suite_name=$1
  ctest --test-dir "build/$1" --output-on-failure -j"${2:-2}" >"build/$1.ctest.log" 2>&1 &
  suite_pid=$!
}
trap 'finish_suite || true' EXIT  # a build that fails still shows the suite beside it

echo "== default"
bash scripts/build.sh default
# The demo's end-to-end test runs the README's run command against this build.
OSTRIN_DEMO_BUILD_ONLY=1 bash scripts/run.sh
start_suite default
echo "== asan"
nice -n 19 bash scripts/build.sh asan
finish_suite
start_suite asan
echo "== tsan"
nice -n 19 bash scripts/build.sh tsan
finish_suite
# Three programs at a time: the long ones mostly wait on children, timers and loopback servers.
start_suite tsan 3
echo "== windows"
windows_start=$SECONDS
nice -n 19 bash scripts/build.sh windows
echo "== windows: built in $((SECONDS - windows_start)) s, beside the tsan suite"
finish_suite
windows_tests=$SECONDS
bash scripts/test_windows.sh
echo "== windows: tests in $((SECONDS - windows_tests)) s; the whole run $SECONDS s"

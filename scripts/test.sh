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

# The plain suite runs while the ASan flavour builds, the build taking only what the suite leaves
# of the processors (nice 19). The sanitizer suites run alone: under a sanitizer the heaviest
# end-to-end cases (a flood of output through the window) need the whole machine.
suite_pid=""
finish_plain_suite() {  # waits for it, then shows its output; fails when it failed
  [ -n "$suite_pid" ] || return 0
  local status=0
  wait "$suite_pid" || status=$?
  suite_pid=""
  echo "== default: tests"
  cat build/default.ctest.log
  return "$status"
}
trap 'finish_plain_suite || true' EXIT  # a build that fails still shows the suite beside it

echo "== default"
bash scripts/build.sh default
# The demo's end-to-end test runs the README's run command against this build.
OSTRIN_DEMO_BUILD_ONLY=1 bash scripts/run.sh
ctest --test-dir build/default --output-on-failure -j2 >build/default.ctest.log 2>&1 &
suite_pid=$!
echo "== asan"
nice -n 19 bash scripts/build.sh asan
finish_plain_suite
ctest --test-dir build/asan --output-on-failure -j2
echo "== tsan"
bash scripts/build.sh tsan
ctest --test-dir build/tsan --output-on-failure -j2

#!/usr/bin/env bash
# Sets up the machine, builds the module and runs the test suite, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target
# for a bounded time, and the tests that drive streams from several threads
# under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENTRIX_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

build_and_test build
if [ "${VENTRIX_SKIP_SANITIZE:-}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-sanitize -DVENTRIX_SANITIZE=ON
fi
if [ "${VENTRIX_SKIP_FUZZ:-}" != 1 ]; then
  bash scripts/fuzz.sh "${VENTRIX_FUZZ_SECONDS:-30}"
fi
if [ "${VENTRIX_SKIP_TSAN:-}" != 1 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENTRIX_TESTS=ON -DVENTRIX_SANITIZE_THREAD=ON >/dev/null
  cmake --build build-tsan -j"$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -R '^(ConcurrentCalls|ApiTest\.Concurrent|HlsStream\.PublishesIntoAFolder)'
fi

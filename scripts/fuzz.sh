#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds] [target ...]
#
# seconds: run time of each target (default 30); targets: names as in
# tests/fuzz/targets.list (default all). FUZZ_JOBS targets run at once
# (default 2). Each target starts from its seed corpus in tests/fuzz/corpus and
# keeps what it finds in build-fuzz/fuzz-corpus/<target>; a crash, hang or
# sanitizer report leaves the input in build-fuzz/fuzz-artifacts and fails
# the run. Replay one with: build-fuzz/tests/fuzz/fuzz_<target> <file>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-30}
shift || true
build=build-fuzz
jobs=${FUZZ_JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENTRIX_TESTS=OFF \
  -DVENTRIX_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' tests/fuzz/targets.list)
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local name=$1 corpus=$build/fuzz-corpus/$1 log=$build/fuzz-logs/$1.log
  mkdir -p "$corpus"
  # -timeout: one input that takes longer is a hang; the loopback peers of
  # the targets wait at most 2 s for a client.
  if "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
    "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}') inputs in ${seconds} s, nothing found"
  else
    echo "fuzz $name: FAILED, see $log" >&2
    grep -aE 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
    return 1
  fi
}

status=0
pids=()
wait_one() {
  if ! wait "${pids[0]}"; then status=1; fi
  pids=("${pids[@]:1}")
}
for t in "${targets[@]}"; do
  [ "${#pids[@]}" -lt "$jobs" ] || wait_one
  run_target "$t" &
  pids+=($!)
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done
exit "$status"

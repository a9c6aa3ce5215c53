#!/usr/bin/env bash
# Builds the module and the benchmark programs (Release, in their own build
# folder) and runs the benchmarks: encoder floor, against the ffmpeg command
# line, scale, idle prepared stream. Writes a Markdown table and prints it.
#
#   bench/run.sh [--reps N] [--out FILE] [--build DIR] [--no-build] [--only floor,ffmpeg,scale,idle]
#                [--seconds S] [--instructions S] [--scale-seconds S] [--scale-frames N] [--scale-max N]
#                [--scale-budget S] [--lag S]
#
# Defaults: 3 repetitions, bench/results.md, build-bench/. The default run takes
# about ten minutes. Needs ffmpeg (Debian's), icecast2 for the Icecast row and
# valgrind for the instruction counts (--instructions 0 skips them).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
do_build=1
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pass+=("$1"); shift ;;
  esac
done

if [[ $do_build -eq 1 ]]; then
  echo "building in $build ..." >&2
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVENTRIX_TESTS=OFF >"$build/bench-configure.log" 2>&1 ||
    { cat "$build/bench-configure.log" >&2; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target ventrix ventrix-bench bare-encode >"$build/bench-build.log" 2>&1 ||
    { tail -50 "$build/bench-build.log" >&2; exit 1; }
fi
for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is needed" >&2; exit 1; }
done
exec python3 "$here/bench.py" --build "$build" "${pass[@]}"

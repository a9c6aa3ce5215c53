#!/usr/bin/env bash
# Sets up, builds, and publishes 40 s of a 1 kHz tone as HLS into out/hls.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENTRIX_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ventrix ventrix-host
mkdir -p out/hls
# The playlist appears once three 2 s segments are written; the stream removes its
# segments and playlist when it ends, so play it while it runs.
echo "Publishing 40 s of a 1 kHz tone to $root/out/hls; once \"playlist ready\" shows, play it with:"
echo "  ffplay $root/out/hls/live.m3u8      (or: mpv / vlc $root/out/hls/live.m3u8)"
echo
build/tools/host/ventrix-host --protocol hls_file --encoder aac --bitrate 128k --rate 48000 \
  --host "$root/out/hls" --mount live --segment-duration 2 --list-size 3 --duration 40 "$@"

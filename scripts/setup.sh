#!/usr/bin/env bash
# Prepares a machine for the build: system packages, then FFmpeg and libshout with
# the project's changes into the cache folder (.deps/). Safe to run on every build;
# a run with nothing to do takes about a second.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bash "$here/setup-apt.sh"
bash "$here/build-deps.sh" "$@"

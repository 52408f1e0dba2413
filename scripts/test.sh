#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and warnings as errors, runs every test, then
# replays every fuzz target's seeds and kept crash reproducers (a few seconds, no search).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh ci
ctest --preset ci -j "$(nproc)" "$@"
scripts/fuzz.sh --replay

#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang-14) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Targets default to every *_fuzz.cpp under src/tessel/. The fixtures of the target's library
# (its testdata/ folder) seed the corpus; crashes are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

declare -A sources
while IFS= read -r src; do
  sources[$(basename "$src" .cpp)]=$src
done < <(find src/tessel -name '*_fuzz.cpp' | sort)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${!sources[@]}"); fi
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi

cmake --preset fuzz >/dev/null
# Only the fuzz targets and what they link: not every library builds with the fuzzing compiler.
cmake --build --preset fuzz --target "${targets[@]}"

mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  seeds=()
  testdata=$(dirname "${sources[$target]}")/testdata
  [ -d "$testdata" ] && seeds=("$testdata")
  echo "== $target: ${seconds}s"
  "build/fuzz/src/tessel/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "$corpus" "${seeds[@]}" 2>&1 | tail -n 15
  status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then echo "$target failed (exit $status)"; exit "$status"; fi
done

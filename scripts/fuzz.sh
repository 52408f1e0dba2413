#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang-16) and runs each for a bounded time, or, with
# --replay, runs each target once over its seeds and kept reproducers (no search; CI does this, with
# the replaying form of each target that the test build links).
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
#        scripts/fuzz.sh --replay [target...]
#
# Targets default to every *_fuzz.cpp under src/tessel/, src/orvex/ and src/app/. A target's inputs:
#   - its library's testdata/ folder;
#   - the folders named on a "// Seeds:" line of its source (paths from the repository root);
#   - tests/data/fuzz/<target>/: crash reproducers (and chosen inputs) kept so that a fixed crash
#     stays fixed.
# The search corpus grows in build/fuzz/corpus/<target>/; crashes are written to
# build/fuzz/artifacts/. FUZZ_JOBS (default 1) targets run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
replay=0
if [ "${1:-}" = "--replay" ]; then
  replay=1
  shift
else
  seconds=${1:-${FUZZ_SECONDS:-60}}
  shift || true
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

declare -A sources
while IFS= read -r src; do
  sources[$(basename "$src" .cpp)]=$src
done < <(find src/tessel src/orvex src/app -name '*_fuzz.cpp' | sort)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets < <(printf '%s\n' "${!sources[@]}" | sort); fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

# Searching needs the fuzzing preset; a replay runs the test build's replaying form of each target
# (FUZZ_REPLAY_BUILD, default the ci preset that scripts/test.sh has just built).
if [ $replay -eq 1 ]; then
  build_dir=build/${FUZZ_REPLAY_BUILD:-ci}
  cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
else
  build_dir=build/fuzz
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
fi
mkdir -p build/fuzz

# Prints the seed folders of one target, one a line.
seed_dirs() {
  local src=${sources[$1]}
  if [[ $src == src/tessel/* ]]; then
    local lib=${src#src/tessel/}
    lib=${lib%%/*}
    [ -d "src/tessel/$lib/testdata" ] && echo "src/tessel/$lib/testdata"
  fi
  sed -n 's|^// Seeds: ||p' "$src" | tr ' ' '\n' | while read -r dir; do
    [ -n "$dir" ] && [ -d "$dir" ] && echo "$dir"
  done
  [ -d "tests/data/fuzz/$1" ] && echo "tests/data/fuzz/$1"
  return 0
}

binary() {
  case ${sources[$1]} in
    src/app/*) echo "$build_dir/src/app/$1" ;;
    src/orvex/*) echo "$build_dir/src/orvex/$1" ;;
    *) echo "$build_dir/src/tessel/$1" ;;
  esac
}

if [ $replay -eq 1 ]; then
  for target in "${targets[@]}"; do
    mapfile -t dirs < <(seed_dirs "$target")
    files=()
    [ ${#dirs[@]} -gt 0 ] && mapfile -t files < <(find "${dirs[@]}" -type f | sort)
    if [ ${#files[@]} -eq 0 ]; then
      echo "== $target: nothing to replay"
      continue
    fi
    echo "== $target: replaying ${#files[@]} inputs"
    # Given files rather than folders, libFuzzer runs each one whole and does not search.
    if ! "$(binary "$target")" -rss_limit_mb=4096 "${files[@]}" >"build/fuzz/$target.replay.log" 2>&1; then
      tail -n 40 "build/fuzz/$target.replay.log"
      echo "$target failed on a kept input"
      exit 1
    fi
  done
  exit 0
fi

mkdir -p build/fuzz/artifacts
run_one() {
  local target=$1
  local corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  mapfile -t dirs < <(seed_dirs "$target")
  local log=build/fuzz/$target.log
  local status=0
  "$(binary "$target")" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "$corpus" "${dirs[@]}" >"$log" 2>&1 || status=$?
  echo "== $target: ${seconds}s, exit $status"
  grep -E '^#[0-9]+.*(DONE|INITED)|cov:|stat::number_of_executed_units|ERROR|SUMMARY' "$log" | tail -n 6
  return $status
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ $running -ge "${FUZZ_JOBS:-1}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed

#!/usr/bin/env bash
# Live goodput of the graphics pipeline through the multitransport front, over TCP and over the
# reliable UDP tunnel: starts the shadow fixture on the server's cores, runs the release build's
# mt_session_bench against it and stops the fixture again. Arguments go to the benchmark program.
#   ORVEX_MT_BENCH_SERVER_CPUS  cores of the shadow server and its Xvfb (default 5-7)
#   ORVEX_MT_BENCH_CPUS         cores of the client, the front and the painter (default 2,3,4)
#   ORVEX_MT_BENCH_SECONDS, ORVEX_MT_BENCH_ROUNDS: see bench/mt_session_bench.cpp
#   scripts/mt_session_bench.sh [--benchmark_filter=udp]
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/mt_session_bench
[ -x "$bench" ] || { echo "build it first: cmake --build --preset release --target mt_session_bench" >&2; exit 1; }
fixtures=tests/integration
state=$(mktemp -d "${TMPDIR:-/tmp}/orvex-mt-session.XXXXXX")
cleanup() {
  "$fixtures/shadow_fixture.sh" stop "$state/shadow" || true
  rm -rf -- "$state"
}
trap cleanup EXIT
taskset -c "${ORVEX_MT_BENCH_SERVER_CPUS:-5-7}" "$fixtures/shadow_fixture.sh" start "$state/shadow"
ORVEX_SHADOW_STATE="$state/shadow" "$bench" "$@"

#!/usr/bin/env bash
# Measures connect → first frame step by step against the integration tests' servers: starts the
# xrdp and both shadow fixtures in a temporary folder, runs the release build's first_frame_bench
# against them, and stops them again. Arguments go to the benchmark program.
#   scripts/first_frame.sh [--benchmark_filter=xrdp]
# The servers run where the script runs unless ORVEX_FIRST_FRAME_SERVER_CPUS names other cores: a
# server on the client's own cores takes their time slices from the client, which a server on
# another machine never does.
#   ORVEX_FIRST_FRAME_SERVER_CPUS=2-5 taskset -c 0,1 scripts/first_frame.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/first_frame_bench
[ -x "$bench" ] || { echo "build it first: cmake --build --preset release --target first_frame_bench" >&2; exit 1; }
fixtures=tests/integration
state=$(mktemp -d "${TMPDIR:-/tmp}/orvex-first-frame.XXXXXX")
cleanup() {
  "$fixtures/xrdp_fixture.sh" stop "$state/xrdp" || true
  "$fixtures/shadow_fixture.sh" stop "$state/shadow" || true
  "$fixtures/shadow_fixture.sh" stop "$state/shadow-nla" || true
  rm -rf -- "$state"
}
trap cleanup EXIT
servers=()
[ -n "${ORVEX_FIRST_FRAME_SERVER_CPUS:-}" ] && servers=(taskset -c "$ORVEX_FIRST_FRAME_SERVER_CPUS")
"${servers[@]}" "$fixtures/xrdp_fixture.sh" start "$state/xrdp"
"${servers[@]}" "$fixtures/shadow_fixture.sh" start "$state/shadow"
"${servers[@]}" "$fixtures/shadow_fixture.sh" start "$state/shadow-nla" nla
ORVEX_XRDP_STATE="$state/xrdp" ORVEX_SHADOW_STATE="$state/shadow" ORVEX_SHADOW_NLA_STATE="$state/shadow-nla" \
  "$bench" "$@"

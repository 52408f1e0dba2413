#!/usr/bin/env bash
# Measures connect → first frame step by step against the integration tests' servers: starts the
# xrdp and both shadow fixtures in a temporary folder, runs the release build's first_frame_bench
# against them, and stops them again. Arguments go to the benchmark program.
#   scripts/first_frame.sh [--benchmark_filter=xrdp]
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
"$fixtures/xrdp_fixture.sh" start "$state/xrdp"
"$fixtures/shadow_fixture.sh" start "$state/shadow"
"$fixtures/shadow_fixture.sh" start "$state/shadow-nla" nla
ORVEX_XRDP_STATE="$state/xrdp" ORVEX_SHADOW_STATE="$state/shadow" ORVEX_SHADOW_NLA_STATE="$state/shadow-nla" \
  "$bench" "$@"

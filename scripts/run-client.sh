#!/usr/bin/env bash
# Starts the desktop client: installs the Debian packages that are missing, builds the release
# preset when something changed, and runs orvex-client with the arguments given.
#
#   scripts/run-client.sh [--local-broker] [client arguments...]
#
# --local-broker first starts, on 127.0.0.1, a private desktop (a terminal and a window manager on
# an X server of its own) behind a private xrdp, the test proxy in front of it and a test broker
# that offers it as one workplace, prints the address, login and password to use in the client, and
# stops exactly what it started when the client exits or on Ctrl+C. The broker keeps its port, key
# and password between starts (in $XDG_STATE_HOME/Orvex Client/local-broker), so the server added
# once keeps working; when another program holds that port, nothing starts and the script exits
# with the broker script's message on how to start over.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

local_broker=false
args=()
for arg in "$@"; do
  if [ "$arg" = --local-broker ]; then local_broker=true; else args+=("$arg"); fi
done

scripts/install-deps.sh

targets=(orvex-client)
if $local_broker; then targets+=(orvex-test-broker orvex-test-proxy); fi
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
# Read the whole list first: grep -q stopping early would end ninja with SIGPIPE under pipefail.
known=$(ninja -C build/release -t targets all)
for target in "${targets[@]}"; do
  if ! grep -q "^$target:" <<<"$known"; then
    echo "run-client: this tree has no $target yet; the test suite runs with scripts/test.sh" >&2
    exit 1
  fi
done
# Ninja builds only what changed; up to date, this takes a moment.
cmake --build --preset release --target "${targets[@]}"

program() {
  find build/release -name "$1" -type f -perm -u+x -print -quit
}
client=$(program orvex-client)

state=""
cleanup() {
  if [ -n "$state" ]; then
    tests/e2e/local_broker.sh stop "$state" >/dev/null 2>&1 || true
    rm -rf -- "$state"
    state=""
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if $local_broker; then
  # xrdp wants its socket folder under /run, which only root can make.
  if [ ! -d /run/xrdp/sockdir ] && [ "$(id -u)" -ne 0 ]; then
    echo "run-client: xrdp needs /run/xrdp/sockdir, which only root can create; once per boot:" >&2
    echo "    sudo install -d -m 3777 /run/xrdp/sockdir" >&2
    exit 1
  fi
  state=$(mktemp -d "${TMPDIR:-/tmp}/orvex-local-broker.XXXXXX")
  # The broker's key, port and password stay in the user's state folder, so that the server added
  # in the client once keeps its address, pinned key and password on every later start.
  keep="${XDG_STATE_HOME:-$HOME/.local/state}/Orvex Client/local-broker"
  if ! tests/e2e/local_broker.sh start "$state" "$(program orvex-test-broker)" "$(program orvex-test-proxy)" "$keep"; then
    echo "run-client: the local broker did not start" >&2
    exit 1
  fi
  if [ -f "$state/same_server" ]; then
    add="The broker answers at the address and with the key of the earlier starts: a server added
then keeps working. Otherwise add in the client's server editor the server"
  else
    add="In the client's server editor add the server"
  fi
  cat <<TEXT

$add
    $(cat "$state/address")
and sign in as "$(cat "$state/login")" with the password "$(cat "$state/password")".
The workplace "$(cat "$state/name")" opens xrdp's login screen: type the same password there, and
it opens onto a desktop with a terminal.
Quitting the client (Ctrl+Q in its main window) stops the broker, the proxy, xrdp and the desktop again.

TEXT
fi

status=0
"$client" "${args[@]}" || status=$?
exit "$status"

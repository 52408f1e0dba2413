#!/usr/bin/env bash
# CTest fixture: starts orvex-test-broker on a free 127.0.0.1 port with a script and a key file in
# a state folder, or stops it. The folder then holds "port", "key" (the public key the hello
# sends), key.pem and requests.log.
# Usage: broker_fixture.sh start STATE_DIR PROGRAM SCRIPT [MORE BROKER OPTIONS...]
#        broker_fixture.sh stop STATE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../integration/fixture_lib.sh"
action=$1
state=$2
case $action in
  start)
    program=$3
    script=$4
    shift 4
    stop_pid "$state/pid"
    mkdir -p "$state"
    rm -f "$state/out" "$state/port" "$state/key" "$state/requests.log"
    "$program" --script "$script" --key "$state/key.pem" --log "$state/requests.log" "$@" \
      </dev/null >"$state/out" 2>&1 &
    echo $! >"$state/pid"
    for _ in $(seq 100); do
      if grep -q '^key ' "$state/out" 2>/dev/null; then
        sed -n 's/^port //p' "$state/out" >"$state/port"
        sed -n 's/^key //p' "$state/out" >"$state/key"
        exit 0
      fi
      kill -0 "$(cat "$state/pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "broker_fixture: the broker did not start" >&2
    cat "$state/out" >&2 || true
    stop_pid "$state/pid"
    exit 1
    ;;
  stop)
    stop_pid "$state/pid"
    ;;
  *)
    echo "usage: $0 start STATE_DIR PROGRAM SCRIPT [OPTIONS...] | stop STATE_DIR" >&2
    exit 2
    ;;
esac

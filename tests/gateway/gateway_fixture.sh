#!/usr/bin/env bash
# CTest fixture: starts two orvex-test-gateway processes on free 127.0.0.1 ports, or stops them.
#   ws:   101 and WebSocket when the client offers the upgrade, NTLM (gss-ntlmssp)
#   dual: 200 and dual HTTP whatever the client offers, Basic
# Both serve one certificate, for 127.0.0.1 and localhost, from a test CA made here. Both relay a
# channel for 127.0.0.1 to the port it names and, when the xrdp fixture's state folder is given and
# its xrdp runs, one for "localhost" to that xrdp whatever the port. The state folder then holds
# ws_port, dual_port, ca.pem (the test CA, for SSL_CERT_FILE), ntlm_user, basic_user and password,
# and the gateways' event logs ws.out and dual.out, which the tests read.
# Usage: gateway_fixture.sh start STATE_DIR PROGRAM [XRDP_STATE_DIR]
#        gateway_fixture.sh stop STATE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../integration/fixture_lib.sh"
action=${1:?start or stop}
state=${2:?state folder}
password=Gateway-pw1

stop() {
  stop_pid "$state/ws.pid"
  stop_pid "$state/dual.pid"
  rm -f "$state/ws_port" "$state/dual_port" "$state/ca.pem" "$state/gateway.pem" "$state/gateway.key" \
    "$state/ntlm_user" "$state/basic_user" "$state/password" "$state/ws.out" "$state/dual.out"
}

# start_gateway NAME ARGS...: runs the program, waits for its "port N" line.
start_gateway() {
  local name=$1
  shift
  "$program" "$@" </dev/null >"$state/$name.out" 2>&1 &
  echo $! >"$state/$name.pid"
  for _ in $(seq 100); do
    if grep -q '^port ' "$state/$name.out" 2>/dev/null; then
      sed -n 's/^port //p' "$state/$name.out" | head -1 >"$state/${name}_port"
      return 0
    fi
    running "$(cat "$state/$name.pid")" || break
    sleep 0.1
  done
  echo "gateway_fixture: the $name gateway did not start" >&2
  cat "$state/$name.out" >&2 || true
  stop
  exit 1
}

case $action in
  start)
    program=${3:?program}
    xrdp_state=${4:-}
    stop
    mkdir -p "$state"
    maps=()
    if [ -n "$xrdp_state" ] && [ -f "$xrdp_state/port" ]; then
      maps=(--map "localhost=$(cat "$xrdp_state/port")")
    fi
    make_test_certificate "$state" "$state/gateway.pem" "$state/gateway.key"
    certificate=(--cert "$state/gateway.pem" --key "$state/gateway.key")
    start_gateway ws --transport websocket --ntlm "EXAMPLE:gwuser:$password" "${certificate[@]}" "${maps[@]}"
    start_gateway dual --transport dual --basic "gwuser:$password" "${certificate[@]}" "${maps[@]}"
    echo 'EXAMPLE\gwuser' >"$state/ntlm_user"
    echo gwuser >"$state/basic_user"
    echo "$password" >"$state/password"
    echo "gateway fixture: ws $(cat "$state/ws_port"), dual $(cat "$state/dual_port") ${maps[*]}"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR [PROGRAM [XRDP_STATE_DIR]]" >&2
    exit 2
    ;;
esac

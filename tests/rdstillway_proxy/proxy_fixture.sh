#!/usr/bin/env bash
# CTest fixture: starts two orvex-test-proxy processes on free 127.0.0.1 ports, one plain
# (ws) and one with TLS (wss, a certificate for 127.0.0.1 and localhost from a test CA made here),
# mapping the workplaces "xrdp" and "shadow-nla" to the running peer fixtures, or stops them.
# The state folder then holds ws_port, wss_port, ca.pem (the CA to trust through SSL_CERT_FILE)
# and token.
# Usage: proxy_fixture.sh start STATE_DIR PROGRAM PEER_STATE_DIR...
#        proxy_fixture.sh stop STATE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../integration/fixture_lib.sh"
action=$1
state=$2
token=fixture-token

stop() {
  stop_pid "$state/ws.pid"
  stop_pid "$state/wss.pid"
  rm -f "$state/ws_port" "$state/wss_port" "$state/ws.out" "$state/wss.out"
}

# start_proxy NAME ARGS...: runs the program, waits for its "port N" line.
start_proxy() {
  local name=$1
  shift
  "$program" "$@" >"$state/$name.out" 2>&1 &
  echo $! >"$state/$name.pid"
  for _ in $(seq 100); do
    if grep -q '^port ' "$state/$name.out" 2>/dev/null; then
      sed -n 's/^port //p' "$state/$name.out" | head -1 >"$state/${name}_port"
      return 0
    fi
    kill -0 "$(cat "$state/$name.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "proxy_fixture: the $name proxy did not start" >&2
  cat "$state/$name.out" >&2 || true
  stop
  exit 1
}

case $action in
  start)
    program=$3
    shift 3
    stop
    mkdir -p "$state"
    maps=()
    for peer in "$@"; do
      name=$(basename "$peer")
      name=${name%-state}
      [ -f "$peer/port" ] && maps+=(--map "$name=127.0.0.1:$(cat "$peer/port")")
    done
    # A CA of the fixture's own and a certificate it issues for the loopback names.
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Orvex test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$state/ca.key" -out "$state/ca.pem" >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$state/server.key" \
      -out "$state/server.csr" >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      >"$state/server.ext"
    openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" -CAcreateserial \
      -days 30 -extfile "$state/server.ext" -out "$state/server.pem" >/dev/null 2>&1
    echo "$token" >"$state/token"
    start_proxy ws --token-file "$state/token" "${maps[@]}"
    start_proxy wss --token-file "$state/token" --tls-cert "$state/server.pem" --tls-key "$state/server.key" "${maps[@]}"
    echo "proxy fixture: ws $(cat "$state/ws_port"), wss $(cat "$state/wss_port"), ${maps[*]}"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR [PROGRAM PEER_STATE_DIR...]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# A broker with one workplace behind it, all on free 127.0.0.1 ports: a private xrdp (the xrdp
# fixture's configuration), the test proxy mapping the workplace's "<id>:3389" to that xrdp, and
# orvex-test-broker offering the workplace in gateway logon mode (two "being prepared" answers,
# then a grant whose ticket only this proxy accepts) and relaying the gateway path to the proxy.
# scripts/run-client.sh --local-broker and the end-to-end test's CTest fixtures both use it.
#
#   local_broker.sh start STATE BROKER PROXY [KEEP]   xrdp, proxy and broker; prints the address
#   local_broker.sh stop STATE                    stops what start (or the steps below) started
#   local_broker.sh proxy-start STATE XRDP_STATE PROXY    the steps one by one, for CTest
#   local_broker.sh broker-start STATE BROKER
#   local_broker.sh proxy-stop STATE | broker-stop STATE
#
# STATE then holds: address (the broker's base address), login, password, ticket, workplace (its
# id), name (its name), xrdp/, proxy/ and broker/ (each with its pid and port, the broker's
# requests.log and key). A step whose program is missing writes STATE/absent with the reason and
# succeeds, so that the tests that need it skip.
#
# KEEP, a folder of the user's own, keeps the broker's key (key.pem) and port between starts, so
# that the server a client saved keeps its address and pinned key. Without it each start makes a
# new key on a free port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
integration="$here/../integration"
source "$integration/fixture_lib.sh"

workplace_id=ws-xrdp
workplace_name="Бухгалтерия"

action=${1:?start, stop or a step}
state=${2:?state folder}

absent() {
  echo "$1" >"$state/absent"
  echo "local broker: $1"
}

secrets() {
  mkdir -p "$state"
  chmod 0700 "$state"
  umask 077
  # The sign-in of the local broker: LOCAL_BROKER_LOGIN and LOCAL_BROKER_PASSWORD, or these.
  printf '%s\n' "${LOCAL_BROKER_LOGIN:-anna}" >"$state/login"
  printf '%s\n' "${LOCAL_BROKER_PASSWORD:-anna-password}" >"$state/password"
  # A new ticket on every start: the proxy accepts this one only.
  [ -s "$state/ticket" ] || openssl rand -hex 16 >"$state/ticket"
  echo "$workplace_id" >"$state/workplace"
  echo "$workplace_name" >"$state/name"
}

proxy_start() {
  local xrdp_state=$1 program=$2
  secrets
  rm -f "$state/absent"
  if [ -f "$xrdp_state/absent" ]; then
    absent "$(cat "$xrdp_state/absent")"
    return 0
  fi
  if [ -z "$program" ] || [ ! -x "$program" ]; then
    absent "the test proxy is not built in this tree"
    return 0
  fi
  local xrdp_port
  xrdp_port=$(cat "$xrdp_state/port")
  mkdir -p "$state/proxy"
  stop_pid "$state/proxy/pid"
  rm -f "$state/proxy/port" "$state/proxy/out"
  "$program" --map "$workplace_id:3389=127.0.0.1:$xrdp_port" --token-file "$state/ticket" \
    </dev/null >"$state/proxy/out" 2>&1 &
  echo $! >"$state/proxy/pid"
  for _ in $(seq 100); do
    if grep -q '^port ' "$state/proxy/out" 2>/dev/null; then
      sed -n 's/^port //p' "$state/proxy/out" | head -n1 >"$state/proxy/port"
      return 0
    fi
    kill -0 "$(cat "$state/proxy/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "local broker: the proxy did not start" >&2
  cat "$state/proxy/out" >&2 || true
  stop_pid "$state/proxy/pid"
  return 1
}

broker_start() {
  local program=$1 keep=${2:-}
  [ -f "$state/absent" ] && return 0
  if [ ! -x "$program" ]; then
    absent "orvex-test-broker is not built"
    return 0
  fi
  local ticket proxy_port
  ticket=$(cat "$state/ticket")
  proxy_port=$(cat "$state/proxy/port")
  mkdir -p "$state/broker"
  # The script is written as text: no value in it may hold a quote or a backslash.
  local login password
  login=$(cat "$state/login")
  password=$(cat "$state/password")
  case "$login$password" in
    *'"'* | *'\'*) echo "local broker: login and password may not hold \" or \\" >&2; return 1 ;;
  esac
  cat >"$state/broker/script.json" <<JSON
{
  "users": [{"login": "$login", "password": "$password", "token": "$(openssl rand -hex 16)"}],
  "policy": {"save_password": false},
  "workplaces": [{"id": "$workplace_id", "name": "$workplace_name", "can_power": false}],
  "connect": {
    "pending": 2,
    "grant": {"ticket": "$ticket", "gateway_path": "/gateway/$workplace_id", "logon": {"mode": "gateway"}}
  }
}
JSON
  local options=()
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    chmod 0700 "$keep"
    [ -f "$keep/key.pem" ] && cp "$keep/key.pem" "$state/broker/key.pem"
    local port=""
    [ -f "$keep/port" ] && port=$(cat "$keep/port")
    if [[ $port =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -lt 65536 ]; then
      if port_in_use "$port"; then
        echo "local broker: 127.0.0.1:$port, the port of the earlier starts, is taken by another program;" \
          "the broker takes a new one (below): change the server's address in the client" >&2
      else
        options=(--port "$port")
      fi
    fi
  fi
  "$here/../broker/broker_fixture.sh" start "$state/broker" "$program" "$state/broker/script.json" \
    --relay "127.0.0.1:$proxy_port" "${options[@]}"
  if [ -n "$keep" ]; then
    cp "$state/broker/key.pem" "$keep/key.pem"
    cp "$state/broker/port" "$keep/port"
  fi
  echo "http://127.0.0.1:$(cat "$state/broker/port")" >"$state/address"
}

xrdp_start() {
  "$integration/xrdp_fixture.sh" start "$state/xrdp"
  if [ -f "$state/xrdp/absent" ]; then
    absent "$(cat "$state/xrdp/absent")"
  fi
}

stop_all() {
  [ -d "$state" ] || return 0
  "$here/../broker/broker_fixture.sh" stop "$state/broker" || true
  stop_pid "$state/proxy/pid"
  if [ -d "$state/xrdp" ]; then "$integration/xrdp_fixture.sh" stop "$state/xrdp" || true; fi
  rm -f "$state/address" "$state/ticket" "$state/password" "$state/absent"
}

case "$action" in
  start)
    broker=${3:?broker program}
    proxy=${4:-}
    keep=${5:-}
    mkdir -p "$state"
    rm -f "$state/ticket" "$state/absent"
    secrets
    xrdp_start
    [ -f "$state/absent" ] && exit 1
    proxy_start "$state/xrdp" "$proxy"
    [ -f "$state/absent" ] && exit 1
    broker_start "$broker" "$keep"
    [ -f "$state/absent" ] && exit 1
    echo "local broker: $(cat "$state/address") (xrdp on 127.0.0.1:$(cat "$state/xrdp/port"), proxy on 127.0.0.1:$(cat "$state/proxy/port"))"
    ;;
  proxy-start)
    rm -f "$state/ticket"
    proxy_start "${3:?xrdp state}" "${4:-}"
    ;;
  broker-start) broker_start "${3:?broker program}" ;;
  proxy-stop) stop_pid "$state/proxy/pid" ;;
  broker-stop) "$here/../broker/broker_fixture.sh" stop "$state/broker" ;;
  stop) stop_all ;;
  *)
    echo "usage: $0 start STATE BROKER PROXY [KEEP] | stop STATE | proxy-start STATE XRDP_STATE PROXY | broker-start STATE BROKER | proxy-stop STATE | broker-stop STATE" >&2
    exit 2
    ;;
esac

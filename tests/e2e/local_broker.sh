#!/usr/bin/env bash
# A broker with one workplace behind it, all on free 127.0.0.1 ports: an xrdp, the test proxy
# mapping the workplace's "<id>:3389" to that xrdp, and orvex-test-broker offering the workplace
# (two "being prepared" answers, then a grant whose ticket only this proxy accepts) and relaying
# the gateway path to the proxy. scripts/run-client.sh --local-broker and the end-to-end tests'
# CTest fixtures both use it.
#
#   local_broker.sh start STATE BROKER PROXY [KEEP]   a desktop, proxy and broker; prints the address
#   local_broker.sh stop STATE                    stops what start (or the steps below) started
#   local_broker.sh proxy-start STATE XRDP_STATE PROXY    the steps one by one, for CTest
#   local_broker.sh broker-start STATE BROKER
#   local_broker.sh proxy-stop STATE | broker-stop STATE
#
# start offers a desktop to work in (local_desktop.sh: a terminal and a window manager behind xrdp)
# in a logon mode where the client sends the broker's login and password on to xrdp: the broker's
# password is the desktop's. The steps offer the xrdp at XRDP_STATE (an integration fixture's) in
# gateway logon mode, where the client signs in as "orvex" with no password.
#
# STATE then holds: address (the broker's base address), login, password, ticket, workplace (its
# id), name (its name), desktop/ (start's; its display, cookie and pids), proxy/ and broker/ (each
# with its pid and port, the broker's requests.log and key). A step whose program is missing
# writes STATE/absent with the reason and succeeds, so that the tests that need it skip.
#
# The password is LOCAL_BROKER_PASSWORD, or else made at random: once per KEEP, otherwise once per
# STATE. KEEP, a folder of the user's own, keeps it (password, mode 0600) with the broker's key
# (key.pem) and port between starts, so that the server a client saved keeps its address, pinned
# key and password. Without KEEP each start makes a new key on a free port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
integration="$here/../integration"
source "$integration/fixture_lib.sh"

workplace_id=ws-xrdp
workplace_name="Бухгалтерия"

action=${1:?start, stop or a step}
state=${2:?state folder}

# What the desktop's programs get, not the private umask this script works with.
caller_umask=$(umask)

absent() {
  echo "$1" >"$state/absent"
  echo "local broker: $1"
}

# Ten letters and digits at random (VNC checks the first eight).
new_password() {
  local password=""
  while [ ${#password} -lt 10 ]; do
    password+=$(openssl rand -base64 30 | tr -dc 'A-Za-z0-9')
  done
  printf '%s\n' "${password:0:10}"
}

secrets() {
  local keep=${1:-}
  mkdir -p "$state"
  chmod 0700 "$state"
  umask 077
  # The sign-in of the local broker: LOCAL_BROKER_LOGIN, or "anna"; LOCAL_BROKER_PASSWORD, or one
  # made here. A password others could know would open the desktop to them.
  printf '%s\n' "${LOCAL_BROKER_LOGIN:-anna}" >"$state/login"
  if [ -n "${LOCAL_BROKER_PASSWORD:-}" ]; then
    printf '%s\n' "$LOCAL_BROKER_PASSWORD" >"$state/password"
  elif [ -n "$keep" ]; then
    mkdir -p "$keep"
    chmod 0700 "$keep"
    [ -s "$keep/password" ] || new_password >"$keep/password"
    chmod 0600 "$keep/password"
    cp "$keep/password" "$state/password"
  elif [ ! -s "$state/password" ]; then
    new_password >"$state/password"
  fi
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
  local program=$1 logon=$2 keep=${3:-}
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
    "grant": {"ticket": "$ticket", "gateway_path": "/gateway/$workplace_id", "logon": {"mode": "$logon"}}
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

desktop_start() {
  (umask "$caller_umask" && "$here/local_desktop.sh" start "$state/desktop" "$state/password")
  if [ -f "$state/desktop/absent" ]; then
    absent "$(cat "$state/desktop/absent")"
  fi
}

stop_all() {
  [ -d "$state" ] || return 0
  "$here/../broker/broker_fixture.sh" stop "$state/broker" || true
  stop_pid "$state/proxy/pid"
  if [ -d "$state/desktop" ]; then "$here/local_desktop.sh" stop "$state/desktop" || true; fi
  rm -f "$state/address" "$state/ticket" "$state/password" "$state/absent"
}

case "$action" in
  start)
    broker=${3:?broker program}
    proxy=${4:-}
    keep=${5:-}
    mkdir -p "$state"
    rm -f "$state/ticket" "$state/absent"
    secrets "$keep"
    desktop_start
    [ -f "$state/absent" ] && exit 1
    proxy_start "$state/desktop" "$proxy"
    [ -f "$state/absent" ] && exit 1
    # Any mode but "gateway" has the client send the broker's login and password to xrdp.
    broker_start "$broker" password "$keep"
    [ -f "$state/absent" ] && exit 1
    echo "local broker: $(cat "$state/address") (xrdp on 127.0.0.1:$(cat "$state/desktop/port"), proxy on 127.0.0.1:$(cat "$state/proxy/port"))"
    ;;
  proxy-start)
    rm -f "$state/ticket"
    proxy_start "${3:?xrdp state}" "${4:-}"
    ;;
  broker-start) broker_start "${3:?broker program}" gateway ;;
  proxy-stop) stop_pid "$state/proxy/pid" ;;
  broker-stop) "$here/../broker/broker_fixture.sh" stop "$state/broker" ;;
  stop) stop_all ;;
  *)
    echo "usage: $0 start STATE BROKER PROXY [KEEP] | stop STATE | proxy-start STATE XRDP_STATE PROXY | broker-start STATE BROKER | proxy-stop STATE | broker-stop STATE" >&2
    exit 2
    ;;
esac

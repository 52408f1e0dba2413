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
# STATE. It is also the desktop's VNC password, of which VNC checks the first 8 characters only, so
# start takes none longer than that. KEEP, a folder of the user's own, keeps it (password, mode
# 0600) with the broker's key (key.pem) and port between starts, so that the server a client saved
# keeps its address, pinned key and password. A start without a kept port makes a new key on a
# free port and keeps both; so does a start whose kept port has no key kept with it (on the same
# port, but the client has to add the server again). When the kept port is held by another
# program, or never answers, start starts nothing and says so, for a broker on another port would
# answer a saved server the other program now holds. Without KEEP each start makes a new key on a
# free port. STATE/same_server tells a start that answers at the kept address with the kept key.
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

# VNC checks the first 8 bytes of a password: a longer one would print characters that do not count.
vnc_password_length=8

# Letters and digits at random, as many as VNC checks.
new_password() {
  local password=""
  while [ ${#password} -lt $vnc_password_length ]; do
    password+=$(openssl rand -base64 30 | tr -dc 'A-Za-z0-9')
  done
  printf '%s\n' "${password:0:$vnc_password_length}"
}

# The length in bytes, as VNC counts.
byte_length() { LC_ALL=C && echo "${#1}"; }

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
    if [ -s "$keep/password" ] && [ "$(byte_length "$(head -n1 "$keep/password")")" -gt $vnc_password_length ]; then
      # Kept by an earlier version, which made longer ones.
      new_password >"$keep/password"
      echo "local broker: the kept password was longer than the $vnc_password_length characters VNC checks;" \
        "it is replaced by a new one (below)"
    fi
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
  local options=() port="" kept_key=false
  rm -f "$state/same_server"
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    chmod 0700 "$keep"
    rm -f "$state/broker/key.pem"
    port=$(kept_port "$keep")
    # The key goes with the port: a broker on a new port is a new server, added again in the client.
    if [ -n "$port" ]; then
      if [ -f "$keep/key.pem" ]; then
        cp "$keep/key.pem" "$state/broker/key.pem"
        kept_key=true
      fi
      # Bound by the broker itself, so that a program that took the port since the check before the
      # desktop makes the start fail rather than move.
      options=(--port "$port")
    fi
  fi
  "$here/../broker/broker_fixture.sh" start "$state/broker" "$program" "$state/broker/script.json" \
    --relay "127.0.0.1:$proxy_port" "${options[@]}"
  if [ -n "$keep" ]; then
    if $kept_key; then
      : >"$state/same_server"
    elif [ -n "$port" ]; then
      # The port was kept without its key: the broker made a new one, which a saved server does not
      # pin. Keep it, so that the server added again keeps working at later starts.
      cp "$state/broker/key.pem" "$keep/key.pem"
      echo "local broker: no key was kept with the port 127.0.0.1:$port; the broker's new key is kept for" \
        "later starts ($keep): add the server again in the client"
    else
      cp "$state/broker/key.pem" "$keep/key.pem"
      cp "$state/broker/port" "$keep/port"
      echo "local broker: the broker's port 127.0.0.1:$(cat "$keep/port") and its key are kept for later starts" \
        "($keep)"
    fi
  fi
  echo "http://127.0.0.1:$(cat "$state/broker/port")" >"$state/address"
}

# The port KEEP holds, or nothing when it holds none (or none that could be a port).
kept_port() {
  local port=""
  [ -f "$1/port" ] && port=$(head -n1 "$1/port")
  if [[ $port =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -lt 65536 ]; then echo "$port"; fi
}

# Refuses what start cannot use, before anything starts: a password VNC would cut short, or a kept
# port another program holds.
check_start() {
  local keep=$1
  if [ -n "${LOCAL_BROKER_PASSWORD:-}" ] &&
    [ "$(byte_length "$LOCAL_BROKER_PASSWORD")" -gt $vnc_password_length ]; then
    cat >&2 <<TEXT
local broker: LOCAL_BROKER_PASSWORD is longer than $vnc_password_length characters, and the desktop's VNC checks
only the first $vnc_password_length. Choose one of at most $vnc_password_length letters and digits, or leave it unset for one
made at random. Nothing was started.
TEXT
    return 1
  fi
  [ -n "$keep" ] || return 0
  local port
  port=$(kept_port "$keep")
  # A port that does not answer within the probe's limit counts as held as well.
  if [ -n "$port" ] && port_in_use "$port"; then
    cat >&2 <<TEXT
local broker: 127.0.0.1:$port, the broker's port kept from earlier starts, is held by another program.
Nothing was started. Stop that program and start again, or start over on a new port on purpose:
remove $keep/port; the broker then gets a new key as well, so add the server again in the client.
TEXT
    return 1
  fi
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
  rm -f "$state/address" "$state/ticket" "$state/password" "$state/absent" "$state/same_server"
}

case "$action" in
  start)
    broker=${3:?broker program}
    proxy=${4:-}
    keep=${5:-}
    check_start "$keep" || exit 1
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

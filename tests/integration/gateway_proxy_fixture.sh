#!/usr/bin/env bash
# Starts or stops the proxies the gateway's tests go through, each on a free 127.0.0.1 port with a
# private configuration in a temporary folder: tinyproxy without and with Basic authentication, and
# danted (SOCKS5) without authentication and with user name and password. danted checks the
# password against the system's account database, so the fixture adds a local account for the run
# (as root only; a fresh name each time, so that suites running side by side on one machine do not
# remove each other's) and removes it at stop. It stops exactly the processes it started.
#
#   gateway_proxy_fixture.sh start STATE_DIR   writes STATE_DIR/tinyproxy_port, tinyproxy_auth_port,
#                                              danted_port, danted_auth_port, user, password; or
#                                              STATE_DIR/absent (and danted_auth_absent) saying why not
#   gateway_proxy_fixture.sh stop STATE_DIR    stops the proxies, removes the account and the files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}

# The proxy account (named at start); the password is a fixture value, not a secret.
user=
password='Fixture-Proxy-Pw-31'

. "$(dirname "$0")/fixture_lib.sh"

stop() {
  if [ -f "$state/user" ]; then user=$(cat "$state/user"); fi
  for name in tinyproxy tinyproxy_auth danted danted_auth; do
    stop_pid "$state/$name.pid"
  done
  if [ -f "$state/account" ] && [ -n "$user" ]; then
    userdel "$user" >/dev/null 2>&1 || true
  fi
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state"/*_port "$state/tmpdir" "$state/user" "$state/password" "$state/absent" \
    "$state/danted_auth_absent" "$state/account"
}

# Starts `write_config NAME PORT` and `run NAME` on free ports until one listens.
#   start_on_free_port NAME
start_on_free_port() {
  local name=$1 port pid
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    "write_$name" "$port"
    "run_$name" </dev/null >"$tmp/$name.out" 2>&1 &
    pid=$!
    echo "$pid" >"$state/$name.pid"
    for _ in $(seq 50); do
      running "$pid" || break
      if port_in_use "$port"; then
        echo "$port" >"$state/${name}_port"
        echo "gateway proxy fixture: $name pid $pid on 127.0.0.1:$port"
        return 0
      fi
      sleep 0.1
    done
    stop_pid "$state/$name.pid"
  done
  echo "gateway proxy fixture: $name did not start; its output:" >&2
  cat "$tmp/$name.out" >&2 || true
  return 1
}

tinyproxy_config() {
  local port=$1
  # No ConnectPort line: CONNECT goes to any port (the test gateway's is a free one).
  cat <<CONF
Port $port
Listen 127.0.0.1
Timeout 60
MaxClients 20
Allow 127.0.0.1
LogLevel Info
DisableViaHeader Yes
CONF
  [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n'
  return 0
}
write_tinyproxy() { tinyproxy_config "$1" >"$tmp/tinyproxy.conf"; }
run_tinyproxy() { exec tinyproxy -d -c "$tmp/tinyproxy.conf"; }
write_tinyproxy_auth() {
  { tinyproxy_config "$1"; echo "BasicAuth $user $password"; } >"$tmp/tinyproxy_auth.conf"
}
run_tinyproxy_auth() { exec tinyproxy -d -c "$tmp/tinyproxy_auth.conf"; }

danted_config() {
  local port=$1 method=$2
  cat <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: $method
CONF
  [ "$(id -u)" -eq 0 ] && printf 'user.privileged: root\nuser.unprivileged: nobody\n'
  cat <<CONF
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
CONF
}
write_danted() { danted_config "$1" none >"$tmp/danted.conf"; }
run_danted() { exec danted -f "$tmp/danted.conf" -p "$tmp/danted.pidfile"; }
write_danted_auth() { danted_config "$1" username >"$tmp/danted_auth.conf"; }
run_danted_auth() { exec danted -f "$tmp/danted_auth.conf" -p "$tmp/danted_auth.pidfile"; }

start() {
  stop
  mkdir -p "$state"
  user="orvexpx$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
  for tool in tinyproxy danted; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed" >"$state/absent"
      echo "gateway proxy fixture: $tool is not installed, tests will skip"
      exit 0
    fi
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-gateway-proxy.XXXXXX")
  chmod 755 "$tmp"
  echo "$tmp" >"$state/tmpdir"
  echo "$user" >"$state/user"
  echo "$password" >"$state/password"
  if ! start_on_free_port tinyproxy || ! start_on_free_port tinyproxy_auth || ! start_on_free_port danted; then
    stop
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "the SOCKS5 password check needs a local account, which only root can add" >"$state/danted_auth_absent"
    return 0
  fi
  if ! getent passwd "$user" >/dev/null; then
    useradd --no-create-home --shell /usr/sbin/nologin "$user"
  fi
  touch "$state/account"
  echo "$user:$password" | chpasswd
  if ! start_on_free_port danted_auth; then
    stop
    exit 1
  fi
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Starts or stops a private xrdp for the integration tests: bound to 127.0.0.1 on a free port,
# TLS with a self-signed certificate made here, its configuration, logs and certificate in a
# temporary folder. It never touches a system xrdp.
#
#   xrdp_fixture.sh start STATE_DIR [NAME]   writes STATE_DIR/port, /pid, /cert.pem (or /absent);
#                                            the certificate names NAME alone when given
#                                            (default: localhost and 127.0.0.1)
#   xrdp_fixture.sh stop STATE_DIR           stops exactly the process it started, removes its files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
cert_name=${3:-}
PATH="$PATH:/usr/sbin:/sbin"

stop() {
  if [ -f "$state/pid" ]; then
    pid=$(cat "$state/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/pid" "$state/port" "$state/tmpdir" "$state/cert.pem" "$state/absent"
}

. "$(dirname "$0")/fixture_lib.sh"

# The login screen's colours and size are pinned for the tests that check its pixels.
write_ini() {
  write_xrdp_ini "$tmp" "$1" "tcp_keepalive=true
ls_top_window_bg_color=204060
ls_bg_color=c0a080
ls_width=350
ls_height=430"
}

start() {
  stop
  mkdir -p "$state"
  if ! command -v xrdp >/dev/null 2>&1 || ! command -v openssl >/dev/null 2>&1; then
    echo "xrdp or openssl is not installed" >"$state/absent"
    echo "xrdp fixture: peer binaries absent, tests will skip"
    exit 0
  fi
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-xrdp.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  local cn=localhost san="DNS:localhost,IP:127.0.0.1"
  if [ -n "$cert_name" ]; then
    cn=$cert_name
    san="DNS:$cert_name"
  fi
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$cn" -addext "subjectAltName=$san" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
  cp "$tmp/cert.pem" "$state/cert.pem"
  # xrdp expects its socket folder; only root may create it under /run.
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/xrdp/sockdir ]; then
    mkdir -p /run/xrdp/sockdir
    chmod 3777 /run/xrdp/sockdir
  fi

  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    write_ini "$port"
    xrdp --nodaemon -c "$tmp/xrdp.ini" </dev/null >"$tmp/xrdp.out" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    for _ in $(seq 50); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if port_in_use "$port"; then
        echo "$port" >"$state/port"
        echo "xrdp fixture: pid $pid on 127.0.0.1:$port"
        exit 0
      fi
      sleep 0.1
    done
    # Not listening: the port was taken meanwhile, or xrdp failed; stop it and try another port.
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$state/pid"
  done
  echo "xrdp fixture: xrdp did not start; its output:" >&2
  cat "$tmp/xrdp.out" "$tmp/xrdp.log" >&2 2>/dev/null || true
  exit 1
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac

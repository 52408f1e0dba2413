#!/usr/bin/env bash
# Starts or stops a private xrdp for the integration tests: bound to 127.0.0.1 on a free port,
# TLS with a self-signed certificate made here, its configuration, logs and certificate in a
# temporary folder. It never touches a system xrdp.
#
#   xrdp_fixture.sh start STATE_DIR [NAME]   writes STATE_DIR/port, /pid, /cert.pem (or /absent);
#                                            the certificate names NAME alone when given
#                                            (default: localhost and 127.0.0.1)
#   xrdp_fixture.sh stop STATE_DIR           stops exactly what it started (xrdp and the process
#                                            of each connection), removes its files; fails, with
#                                            the end of xrdp's log, when xrdp had ended before
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
cert_name=${3:-}
PATH="$PATH:/usr/sbin:/sbin"

. "$(dirname "$0")/fixture_lib.sh"

stop() {
  local status=0
  stop_xrdp "$state/pid" "$state/tmpdir" || status=1
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/tmpdir" "$state/cert.pem" "$state/absent"
  return $status
}

# The login screen's colours and size are pinned for the tests that check its pixels.
write_ini() {
  write_xrdp_ini "$tmp" "$1" "tcp_keepalive=true
ls_top_window_bg_color=204060
ls_bg_color=c0a080
ls_width=350
ls_height=430"
}

start() {
  stop || true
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
  make_xrdp_sockdir
  if start_xrdp "$state/pid" "$state/port" "$tmp/xrdp.out" write_ini xrdp --nodaemon -c "$tmp/xrdp.ini"; then
    echo "xrdp fixture: pid $(cat "$state/pid") on 127.0.0.1:$(cat "$state/port")"
    exit 0
  fi
  echo "xrdp fixture: xrdp did not start; its output:" >&2
  cat "$tmp/xrdp.out" "$tmp/xrdp.log" >&2 2>/dev/null || true
  exit 1
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac

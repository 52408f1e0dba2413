#!/usr/bin/env bash
# Starts or stops a private FreeRDP shadow server for the integration tests: an Xvfb display on a
# free display number, shared over RDP (TLS, no NLA, no authentication) on a free 127.0.0.1 port.
# Its home and configuration (where it writes its certificate) live in a temporary folder. It
# stops exactly the processes it started.
#
#   shadow_fixture.sh start STATE_DIR   writes STATE_DIR/port, /display (or /absent)
#   shadow_fixture.sh stop STATE_DIR    stops both servers, removes their files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}

stop() {
  stop_pid "$state/shadow.pid"
  stop_pid "$state/xvfb.pid"
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/display" "$state/tmpdir" "$state/absent" "$state/ca.pem"
}

. "$(dirname "$0")/fixture_lib.sh"

start_xvfb() {
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >"$tmp/xvfb.out" 2>&1 &
    local pid=$!
    echo "$pid" >"$state/xvfb.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        echo ":$n" >"$state/display"
        return 0
      fi
      sleep 0.1
    done
    # Lost the race for this display number, or Xvfb failed: try the next one.
    stop_pid "$state/xvfb.pid"
  done
  echo "shadow fixture: Xvfb did not start; its output:" >&2
  cat "$tmp/xvfb.out" >&2 || true
  return 1
}

start_shadow() {
  local display
  display=$(cat "$state/display")
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" DISPLAY="$display" \
      freerdp-shadow-cli "/port:$port" /bind-address:127.0.0.1 -auth -sec-nla \
      </dev/null >"$tmp/shadow.out" 2>&1 &
    local pid=$!
    echo "$pid" >"$state/shadow.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port"; then
        echo "$port" >"$state/port"
        echo "shadow fixture: Xvfb $display (pid $(cat "$state/xvfb.pid")), shadow pid $pid on 127.0.0.1:$port"
        return 0
      fi
      sleep 0.1
    done
    stop_pid "$state/shadow.pid"
  done
  echo "shadow fixture: the shadow server did not start; its output:" >&2
  cat "$tmp/shadow.out" >&2 || true
  return 1
}

start() {
  stop
  mkdir -p "$state"
  for tool in Xvfb freerdp-shadow-cli xdpyinfo xwd openssl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed" >"$state/absent"
      echo "shadow fixture: peer binaries absent ($tool), tests will skip"
      exit 0
    fi
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-shadow.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  mkdir -p "$tmp/.config/freerdp/shadow"
  # The server's certificate, issued by a test CA, where the server looks for it; the tests check
  # it strictly with STATE_DIR/ca.pem as their root.
  make_test_certificate "$tmp" "$tmp/.config/freerdp/shadow/shadow.crt" "$tmp/.config/freerdp/shadow/shadow.key"
  cp "$tmp/ca.pem" "$state/ca.pem"
  if ! start_xvfb || ! start_shadow; then
    stop
    exit 1
  fi
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac

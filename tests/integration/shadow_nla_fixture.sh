#!/usr/bin/env bash
# Starts or stops a private FreeRDP shadow server that requires network-level authentication:
# an Xvfb display of its own, a SAM file with one test account, bound to 127.0.0.1 on a free
# port, with HOME and XDG_CONFIG_HOME (where it writes its certificate) in a temporary folder.
#
#   shadow_nla_fixture.sh start STATE_DIR   writes STATE_DIR/port, /user, /password (or /absent)
#   shadow_nla_fixture.sh stop STATE_DIR    stops exactly the processes it started, removes its files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}

# The test account; the password is a fixture value, not a secret.
user=nlatester
password='Fixture-Pw-2718'

stop() {
  stop_pid "$state/shadow.pid"
  stop_pid "$state/xvfb.pid"
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/tmpdir" "$state/user" "$state/password" "$state/absent" "$state/ca.pem"
}

. "$(dirname "$0")/fixture_lib.sh"

start() {
  stop
  mkdir -p "$state"
  for tool in Xvfb freerdp-shadow-cli winpr-hash openssl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed" >"$state/absent"
      echo "shadow fixture: peer binaries absent, tests will skip"
      exit 0
    fi
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-shadow.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  winpr-hash -u "$user" -p "$password" -f sam >"$tmp/sam"
  # The server's certificate, issued by a test CA, where the server looks for it; the tests check
  # it strictly with STATE_DIR/ca.pem as their root.
  mkdir -p "$tmp/freerdp/shadow"
  make_test_certificate "$tmp" "$tmp/freerdp/shadow/shadow.crt" "$tmp/freerdp/shadow/shadow.key"
  cp "$tmp/ca.pem" "$state/ca.pem"

  # A display number nobody uses: Xvfb refuses one whose lock file exists.
  display=
  for _ in $(seq 20); do
    n=$((100 + RANDOM % 800))
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >"$tmp/xvfb.out" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { display=":$n"; break; }
      kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$display" ] && break
    stop_pid "$state/xvfb.pid"
  done
  if [ -z "$display" ]; then
    echo "shadow fixture: Xvfb did not start" >&2
    cat "$tmp/xvfb.out" >&2 || true
    stop
    exit 1
  fi

  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    HOME="$tmp" XDG_CONFIG_HOME="$tmp" DISPLAY="$display" \
      freerdp-shadow-cli "/port:$port" /bind-address:127.0.0.1 /sec:nla "/sam-file:$tmp/sam" \
      </dev/null >"$tmp/shadow.out" 2>&1 &
    pid=$!
    echo "$pid" >"$state/shadow.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port"; then
        echo "$port" >"$state/port"
        echo "$user" >"$state/user"
        echo "$password" >"$state/password"
        echo "shadow fixture: pid $pid on 127.0.0.1:$port, display $display"
        exit 0
      fi
      sleep 0.1
    done
    stop_pid "$state/shadow.pid"
  done
  echo "shadow fixture: freerdp-shadow-cli did not start; its output:" >&2
  cat "$tmp/shadow.out" >&2 || true
  stop
  exit 1
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac

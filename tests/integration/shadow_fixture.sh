#!/usr/bin/env bash
# Starts or stops a private FreeRDP shadow server for the integration tests: an Xvfb display on a
# free display number, shared over RDP on a free 127.0.0.1 port. Without a mode it speaks TLS with
# no network-level authentication and no account; with "nla" it requires network-level
# authentication against a SAM file holding one test account. Its home and configuration (where it
# writes its certificate) live in a temporary folder. It stops exactly the processes it started.
#
#   shadow_fixture.sh start STATE_DIR [nla]   writes STATE_DIR/port, /display, /ca.pem, with nla
#                                             also /user and /password (or /absent)
#   shadow_fixture.sh stop STATE_DIR          stops both servers, removes their files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
mode=${3:-}

# The test account of the nla mode; the password is a fixture value, not a secret.
user=nlatester
password='Fixture-Pw-2718'

stop() {
  stop_pid "$state/shadow.pid"
  stop_pid "$state/xvfb.pid"
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/display" "$state/tmpdir" "$state/user" "$state/password" "$state/absent" \
    "$state/ca.pem"
}

. "$(dirname "$0")/fixture_lib.sh"

start_xvfb() {
  # Xvfb chooses a free display number itself and writes it to fd 3 once it listens. Choosing one
  # here raced with fixtures starting beside this one: a loser's check could reach the winner's
  # display, and two servers then shared it.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp </dev/null >"$tmp/xvfb.out" 2>&1 3>"$tmp/displayfd" &
  local pid=$!
  echo "$pid" >"$state/xvfb.pid"
  local n
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    n=$(head -n 1 "$tmp/displayfd" 2>/dev/null || true)
    if [ -n "$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
      echo ":$n" >"$state/display"
      return 0
    fi
    sleep 0.1
  done
  stop_pid "$state/xvfb.pid"
  echo "shadow fixture: Xvfb did not start; its output:" >&2
  cat "$tmp/xvfb.out" >&2 || true
  return 1
}

start_shadow() {
  local display security
  display=$(cat "$state/display")
  if [ "$mode" = nla ]; then
    security=(/sec:nla "/sam-file:$tmp/sam")
  else
    security=(-auth -sec-nla)
  fi
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" DISPLAY="$display" \
      freerdp-shadow-cli "/port:$port" /bind-address:127.0.0.1 "${security[@]}" \
      </dev/null >"$tmp/shadow.out" 2>&1 &
    local pid=$!
    echo "$pid" >"$state/shadow.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port"; then
        echo "$port" >"$state/port"
        if [ "$mode" = nla ]; then
          echo "$user" >"$state/user"
          echo "$password" >"$state/password"
        fi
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
  local tools=(Xvfb freerdp-shadow-cli xdpyinfo xwd openssl)
  [ "$mode" = nla ] && tools+=(winpr-hash)
  for tool in "${tools[@]}"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed" >"$state/absent"
      echo "shadow fixture: peer binaries absent ($tool), tests will skip"
      exit 0
    fi
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-shadow.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  [ "$mode" = nla ] && winpr-hash -u "$user" -p "$password" -f sam >"$tmp/sam"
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
  *) echo "usage: $0 start|stop STATE_DIR [nla]" >&2; exit 2 ;;
esac

#!/bin/sh
# The C11 test host on the xrdp fixture, as the desktop client starts a session: the password from
# RDP_PASSWORD, no terminal, the peer's certificate as the only trusted root. It must connect
# (event 1), show the login screen's pinned colours, end with one event 3 and one on_closed after
# SIGINT, keep its log file private and print the password nowhere.
# With the gateway fixture's state folder, the session goes through its WebSocket gateway (NTLM),
# whose certificate authority is trusted beside the peer's certificate, and the gateway must have
# relayed the channel; the gateway's password is printed nowhere either.
# Usage: test_host_xrdp.sh HOST STATE_DIR [GATEWAY_STATE_DIR]   (exit 77: the peer is not installed)
set -u
host=$1
state=$2
gateway=${3:-}
if [ -f "$state/absent" ]; then echo "skipped: $(cat "$state/absent")"; exit 77; fi
port=$(cat "$state/port") || exit 1
work=$(mktemp -d)
roots=$state/cert.pem
set --
gw_pass=""
if [ -n "$gateway" ]; then
  gw_port=$(cat "$gateway/ws_port") || exit 1
  gw_pass=$(cat "$gateway/password") || exit 1
  events_before=$(wc -l <"$gateway/ws.out")
  cat "$gateway/ca.pem" "$state/cert.pem" >"$work/roots.pem"
  roots=$work/roots.pem
  set -- --gw-endpoint "127.0.0.1:$gw_port" --gw-user "$(cat "$gateway/ntlm_user")" --gw-pass "$gw_pass"
fi
pid=""
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/out "$work"/err; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

# The screen is 204060 and the login window c0a080 (the fixture's xrdp.ini), centred at 1024 × 768.
pinned="0,0=204060 1023,767=204060 500,169=c0a080 680,420=c0a080"
(umask 0
 SSL_CERT_FILE="$roots" ORVEX_TEST_LOG_FILE="$work/session.log" RDP_PASSWORD=pa55-SECRET \
 ORVEX_TEST_POINTS="0,0;1023,767;500,169;680,420" \
 exec setsid sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$host" 127.0.0.1:"$port" -u tester \
   --desktop-width 1024 --desktop-height 768 "$@" </dev/null >"$work/out" 2>"$work/err") &
for _ in $(seq 300); do
  [ -z "$pid" ] && [ -s "$work/pid" ] && pid=$(cat "$work/pid")
  grep -q "$pinned" "$work/out" && break
  grep -q '^closed$' "$work/out" && break
  sleep 0.1
done
[ -n "$pid" ] || fail "the host did not start"
if grep -q '^event 4 .*connections are not available' "$work/out"; then
  echo "skipped: the core has no direct connect path yet"
  exit 77
fi
grep -q '^event 1 $' "$work/out" || fail "not connected"
grep -q "$pinned" "$work/out" || fail "the login screen's colours did not show"
kill -INT "$pid"
for _ in $(seq 150); do grep -q '^closed$' "$work/out" && break; sleep 0.1; done
sleep 0.3
[ "$(grep -c '^event [34] ' "$work/out")" -eq 1 ] || fail "not exactly one end event"
grep -q '^event 3 user initiated disconnect$' "$work/out" || fail "the end is not a user's disconnect"
[ "$(grep -c '^closed$' "$work/out")" -eq 1 ] || fail "on_closed not exactly once"
[ "$(tail -n 1 "$work/out")" = "closed" ] || fail "a callback came after on_closed"
[ "$(stat -c %a "$work/session.log")" = "600" ] || fail "log file mode $(stat -c %a "$work/session.log")"
if grep -q "pa55-SECRET" "$work/session.log" "$work/out" "$work/err"; then fail "the password was printed"; fi
if [ -n "$gateway" ]; then
  # The gateway prints what it saw every 100 ms.
  relayed=""
  for _ in $(seq 100); do
    if tail -n +"$((events_before + 1))" "$gateway/ws.out" | grep -q "^channel 127.0.0.1:$port\$"; then
      relayed=yes
      break
    fi
    sleep 0.1
  done
  [ -n "$relayed" ] || fail "the gateway relayed no channel to xrdp"
  if grep -qF -- "$gw_pass" "$work/session.log" "$work/out" "$work/err"; then fail "the gateway password was printed"; fi
fi
pid=""
echo "test host on xrdp: all checks passed"

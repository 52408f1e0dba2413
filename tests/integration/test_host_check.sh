#!/bin/sh
# The C11 test host against the core without a server: a start that cannot ask for the address
# fails naming the prompt; a session whose connection is refused ends with one failure event and
# then on_closed; the log file is private to its owner and holds no password.
# Usage: test_host_check.sh HOST
set -u
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*; do echo "--- $f"; cat "$f"; done; exit 1; }

# No terminal (a new session) and no address.
RDP_PASSWORD=pa55-SECRET timeout 20 setsid -w "$host" -u alice </dev/null >"$work/out1" 2>"$work/err1"
status=$?
[ "$status" -eq 2 ] || fail "no address: exit status $status, expected 2"
grep -q "^start failed: Address prompt" "$work/err1" || fail "no address: the prompt is not named"

# A refused connection, logged.
(umask 0 && ORVEX_TEST_LOG_FILE="$work/session.log" RDP_PASSWORD=pa55-SECRET timeout 30 setsid -w \
   "$host" 127.0.0.1:1 -u alice </dev/null >"$work/out2" 2>"$work/err2")
status=$?
[ "$status" -eq 0 ] || fail "refused: exit status $status"
[ "$(grep -c '^event [34] ' "$work/out2")" -eq 1 ] || fail "refused: not exactly one end event"
grep -q '^event 4 ' "$work/out2" || fail "refused: the end is not a failure"
[ "$(tail -n 1 "$work/out2")" = "closed" ] || fail "refused: on_closed is not the last line"
[ "$(grep -c '^closed$' "$work/out2")" -eq 1 ] || fail "refused: on_closed more than once"
[ "$(stat -c %a "$work/session.log")" = "600" ] || fail "log file mode $(stat -c %a "$work/session.log")"
grep -q "Session started" "$work/session.log" || fail "nothing logged"
if grep -q "pa55-SECRET" "$work/session.log" "$work/out2" "$work/err2" "$work/err1"; then fail "the password was printed"; fi
echo "test host: all checks passed"

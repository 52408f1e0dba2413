#!/usr/bin/env bash
# Starts or stops a private xrdp that logs a test user in: xrdp on a free 127.0.0.1 port with TLS
# and a self-signed certificate, xrdp-sesman with a private sesman.ini, a local account made here,
# and a session script that paints the desktop one colour and never exits. Every file it writes
# lives in a temporary folder.
#
#   xrdp_login_fixture.sh start STATE_DIR  writes STATE_DIR/port, /cert.pem, /user, /password
#                                          (mode 0600), /color (RRGGBB of the desktop) and
#                                          /display (the X display, written by each session; a
#                                          link into the temporary folder); on failure
#                                          STATE_DIR/error holds the reason and it exits 1
#   xrdp_login_fixture.sh stop STATE_DIR   stops exactly what it started (xrdp with the process
#                                          of each connection, sesman, the account's sessions),
#                                          removes the account it made and its files; fails, with
#                                          the end of xrdp's log, when xrdp had ended before
#
# Needs root: the account (useradd, chpasswd), /run/xrdp/sockdir, and sesman starting Xorg for the
# user. xrdp looks for sesman on the port named in the system /etc/xrdp/sesman.ini, so xrdp runs in
# a mount namespace of its own where the fixture's sesman.ini (a free port) covers that file: any
# number of these fixtures, and a system sesman, run side by side. The account's name is unique to
# each start for the same reason.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
PATH="$PATH:/usr/sbin:/sbin"
. "$(dirname "$0")/fixture_lib.sh"

color=2080c0

# Whether anything listens on the port, on any address (sesman may take ::1 for 127.0.0.1).
listening() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }

stop() {
  local status=0
  stop_xrdp "$state/xrdp.pid" "$state/tmpdir" || status=1
  stop_pid "$state/sesman.pid"
  if [ -f "$state/made_user" ]; then
    user=$(cat "$state/made_user")
    # Whatever the session left running for the account (Xorg, the session script, chansrv) goes
    # with it: those processes were started for this fixture's login alone.
    for signal in TERM KILL; do
      pids=$(pgrep -u "$user" 2>/dev/null || true)
      [ -n "$pids" ] || break
      kill -"$signal" $pids 2>/dev/null || true
      for _ in $(seq 30); do
        pgrep -u "$user" >/dev/null 2>&1 || break
        sleep 0.1
      done
    done
    userdel -r "$user" >/dev/null 2>&1 || true
  fi
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/tmpdir" "$state/cert.pem" "$state/user" "$state/password" "$state/color" \
    "$state/display" "$state/made_user" "$state/error"
  return $status
}

fail() {
  echo "$*" >"$state/error"
  echo "xrdp login fixture: $*" >&2
  if [ -n "${tmp:-}" ]; then
    for log in "$tmp"/*.log "$tmp"/*.out; do
      [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
  fi
  exit 1
}

write_sesman_ini() {
  cat >"$tmp/sesman.ini" <<INI
[Globals]
ListenAddress=127.0.0.1
ListenPort=$sesman_port
EnableUserWindowManager=false
UserWindowManager=$tmp/session.sh
DefaultWindowManager=$tmp/session.sh
ReconnectScript=/bin/true

[Security]
AllowRootLogin=false
MaxLoginRetry=4
AlwaysGroupCheck=false

[Sessions]
X11DisplayOffset=$1
MaxSessions=4
KillDisconnected=true
DisconnectedTimeLimit=0
IdleTimeLimit=0
Policy=Default

[Logging]
LogFile=$tmp/sesman.log
LogLevel=INFO
EnableSyslog=false
EnableConsole=false

[Xorg]
param=/usr/lib/xorg/Xorg
param=-config
param=xrdp/xorg.conf
param=-noreset
param=-nolisten
param=tcp
param=-logfile
param=.xorgxrdp.%s.log

[Chansrv]
FuseMountName=thinclient_drives

[ChansrvLogging]
LogLevel=INFO
EnableSyslog=false
EnableConsole=false
INI
}

write_ini() {
  write_xrdp_ini "$tmp" "$1" "autorun=Xorg"
}

start() {
  stop || true
  mkdir -p "$state"
  [ "$(id -u)" -eq 0 ] || fail "needs root: it makes a local account and sesman starts Xorg for it"
  for tool in xrdp xrdp-sesman openssl useradd chpasswd Xorg xsetroot; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/packages.txt)"
  done
  [ -f /etc/X11/xrdp/xorg.conf ] || fail "xorgxrdp is not installed (scripts/packages.txt)"

  [ -f /etc/xrdp/sesman.ini ] || fail "/etc/xrdp/sesman.ini is missing (the xrdp package)"
  command -v unshare >/dev/null 2>&1 || fail "unshare is not installed (util-linux)"

  # The session's account reaches only this folder: STATE_DIR sits in the build tree, which may lie
  # in a home folder that other accounts cannot enter.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-xrdp-login.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  chmod 0711 "$tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
  chmod 0600 "$tmp/key.pem"
  cp "$tmp/cert.pem" "$state/cert.pem"
  make_xrdp_sockdir

  # The session writes its X display into a file of the account's, so that tests can reach the
  # session's clipboard.
  cat >"$tmp/session.sh" <<SH
#!/bin/sh
printf '%s\\n' "\$DISPLAY" >'$tmp/display'
xsetroot -solid '#$color'
exec sleep 2147483647
SH
  chmod 0755 "$tmp/session.sh"

  user=orvex-live-$(openssl rand -hex 4)
  useradd -m -s /bin/sh "$user" || fail "useradd $user failed"
  echo "$user" >"$state/made_user"
  # A fresh password each start; it reaches the test through a file only root can read.
  password=$(openssl rand -hex 16)
  (umask 077 && printf '%s\n' "$password" >"$state/password")
  printf '%s:%s\n' "$user" "$password" | chpasswd || fail "chpasswd failed"
  unset password
  echo "$user" >"$state/user"
  echo "$color" >"$state/color"
  : >"$tmp/display"
  chown "$user" "$tmp/display"
  ln -s "$tmp/display" "$state/display"
  runuser -u "$user" -- test -r "$tmp/session.sh" ||
    fail "the test account cannot run $tmp/session.sh: TMPDIR must be a folder every account may enter"

  # A display number well above what Xvfb fixtures use; sesman adds the session's own offset.
  display_offset=$((60 + RANDOM % 30))
  for _ in $(seq 20); do
    sesman_port=$((20000 + RANDOM % 40000))
    listening "$sesman_port" && continue
    write_sesman_ini "$display_offset"
    xrdp-sesman --nodaemon -c "$tmp/sesman.ini" </dev/null >"$tmp/sesman.out" 2>&1 &
    echo $! >"$state/sesman.pid"
    for _ in $(seq 50); do
      listening "$sesman_port" && break
      kill -0 "$(cat "$state/sesman.pid")" 2>/dev/null || break
      sleep 0.1
    done
    listening "$sesman_port" && break
    # The port was taken meanwhile, or sesman failed: stop it and try another port.
    stop_pid "$state/sesman.pid"
  done
  [ -f "$state/sesman.pid" ] || fail "xrdp-sesman did not start"

  # unshare runs xrdp itself (no fork), so the pid is xrdp's; xrdp forks a process for each
  # connection, so a session that crashes takes only its own connection with it.
  if start_xrdp "$state/xrdp.pid" "$state/port" "$tmp/xrdp.out" write_ini \
    unshare -m --propagation private sh -c 'mount --bind "$1" /etc/xrdp/sesman.ini && exec xrdp --nodaemon -c "$2"' \
    sh "$tmp/sesman.ini" "$tmp/xrdp.ini"; then
    echo "xrdp login fixture: xrdp pid $(cat "$state/xrdp.pid") on 127.0.0.1:$(cat "$state/port"), sesman pid $(cat "$state/sesman.pid") on $sesman_port, user $user"
    exit 0
  fi
  fail "xrdp did not start"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac

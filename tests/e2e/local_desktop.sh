#!/usr/bin/env bash
# A desktop to work in behind a private xrdp, for the local broker: an X server with a VNC side
# (TigerVNC's Xvnc) running a window manager (openbox) and a terminal (xterm) in $HOME, and xrdp
# on a free 127.0.0.1 port whose one session is xrdp's VNC module in front of that X server. The
# session's password is the first line of PASSWORD_FILE (VNC uses its first 8 characters): xrdp's
# login screen asks for it.
#
# Nobody else on the machine gets in without that password: Xvnc takes VNC connections on the
# loopback addresses only (127.0.0.1 and ::1) and asks for the password there too; X clients need the cookie in a folder of mode
# 0700; xrdp asks for the password. Nothing of the system's is changed.
#
# The terminal fills the desktop at every size the session gives it: openbox, with a private copy of
# the system's configuration, keeps it maximized and undecorated.
#
#   local_desktop.sh start STATE PASSWORD_FILE   writes STATE/port, /pid (xrdp's), /cert.pem,
#                                                /display, /xauthority (the X display and its
#                                                cookie), /vnc_port and the pids of the desktop's
#                                                programs;
#                                                a missing program: STATE/absent with the reason
#   local_desktop.sh stop STATE                  stops all it started, removes its files
#
# The desktop's programs run with the umask the script was called with; its own files are private.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
PATH="$PATH:/usr/sbin:/sbin"
caller_umask=$(umask)
umask 077

. "$(dirname "$0")/../integration/fixture_lib.sh"

stop() {
  local status=0
  stop_xrdp "$state/pid" "$state/tmpdir" || status=1
  stop_group "$state/terminal.pid"
  stop_group "$state/wm.pid"
  stop_pid "$state/xvnc.pid"
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/port" "$state/tmpdir" "$state/cert.pem" "$state/absent" "$state/display" "$state/xauthority" \
    "$state/vnc_port"
  return $status
}

fail() {
  echo "local desktop: $*" >&2
  for log in "$tmp"/*.log "$tmp"/*.out; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  stop
  exit 1
}

write_ini() {
  # xrdp's login screen asks for the password alone: VNC has no user names.
  write_xrdp_ini "$tmp" "$1" "" "[Desktop]
name=Desktop
lib=libvnc.so
username=na
password=ask
ip=127.0.0.1
port=$vnc_port"
}

# The system's openbox configuration with one more rule: the desktop's terminal (found by its
# instance name, so that terminals started from it open as usual) maximized and without a frame.
openbox_rc=/etc/xdg/openbox/rc.xml
terminal_name=desktop-terminal
write_openbox_config() {
  local out=$1
  grep -q '^</applications>' "$openbox_rc" 2>/dev/null || return 1
  sed "s|^</applications>|  <application name=\"$terminal_name\" class=\"XTerm\">\\
    <decor>no</decor>\\
    <maximized>yes</maximized>\\
  </application>\\
</applications>|" "$openbox_rc" >"$out"
}

# Runs a program of the desktop in a session of its own, in $HOME, on the private display.
desktop_program() {
  local pid_file=$1 log=$2
  shift 2
  (
    umask "$caller_umask"
    cd "${HOME:-/}" 2>/dev/null || cd /
    exec env -u WAYLAND_DISPLAY -u SESSION_MANAGER DISPLAY="$display" XAUTHORITY="$tmp/xauthority" \
      setsid "$@" </dev/null >"$log" 2>&1
  ) &
  echo $! >"$pid_file"
}

start() {
  stop || true
  mkdir -p "$state"
  chmod 0700 "$state"
  local program
  for program in xrdp Xvnc vncpasswd xauth xprop openbox xterm openssl; do
    if ! command -v "$program" >/dev/null 2>&1; then
      echo "$program is not installed" >"$state/absent"
      echo "local desktop: $program is not installed"
      exit 0
    fi
  done
  local password
  password=$(head -n1 "$password_file")
  [ -n "$password" ] || { echo "local desktop: the password is empty" >&2; exit 1; }

  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-desktop.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  printf '%s\n' "$password" | vncpasswd -f >"$tmp/vnc.passwd"
  # The X server reads every cookie in the file; clients look for their display's, added below.
  local cookie
  cookie=$(openssl rand -hex 16)
  xauth -q -f "$tmp/xauthority" add :0 . "$cookie" 2>/dev/null

  # Xvnc picks a free display and writes its number once it takes connections. VNC listens on a
  # free port of the loopback addresses and asks for the password (xrdp's VNC module speaks TCP only); X on its
  # Unix sockets with the cookie, no TCP. xrdp reaches VNC from 127.0.0.1 like any local user, so
  # Xvnc must not shut that address out after failed passwords: anyone's wrong guesses would lock
  # the owner out too.
  local number="" vnc_port=""
  for _ in 1 2 3 4 5; do
    vnc_port=$((20000 + RANDOM % 40000))
    port_in_use "$vnc_port" && continue
    : >"$tmp/display"
    Xvnc -displayfd 3 -auth "$tmp/xauthority" -nolisten tcp -localhost -interface 127.0.0.1 -rfbport "$vnc_port" \
      -SecurityTypes VncAuth -PasswordFile "$tmp/vnc.passwd" -UseBlacklist=0 -geometry 1024x768 -depth 24 \
      -desktop "Orvex desktop" 3>"$tmp/display" </dev/null >"$tmp/xvnc.log" 2>&1 &
    echo $! >"$state/xvnc.pid"
    for _ in $(seq 100); do
      number=$(head -n1 "$tmp/display" 2>/dev/null || true)
      [[ $number =~ ^[0-9]+$ ]] && port_in_use "$vnc_port" && break
      number=""
      running "$(cat "$state/xvnc.pid")" || break
      sleep 0.1
    done
    [ -n "$number" ] && break
    stop_pid "$state/xvnc.pid"
  done
  [ -n "$number" ] || fail "Xvnc did not start"
  display=":$number"
  xauth -q -f "$tmp/xauthority" add "$display" . "$cookie"
  echo "$display" >"$state/display"
  echo "$vnc_port" >"$state/vnc_port"
  ln -sf "$tmp/xauthority" "$state/xauthority"

  # The terminal asks openbox to keep it maximized: a window that merely sized itself to the screen
  # (xterm -maximized) keeps that size when the session resizes the desktop.
  write_openbox_config "$tmp/openbox-rc.xml" ||
    fail "$openbox_rc, openbox's configuration, has no </applications> line to add the terminal's rule to"
  desktop_program "$state/wm.pid" "$tmp/openbox.log" openbox --config-file "$tmp/openbox-rc.xml"
  # A window mapped while the window manager starts may stay unmapped: the terminal waits for it.
  local ready=false
  for _ in $(seq 100); do
    if DISPLAY=$display XAUTHORITY=$tmp/xauthority xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null |
      grep -q 'window id'; then
      ready=true
      break
    fi
    running "$(cat "$state/wm.pid")" || break
    sleep 0.1
  done
  $ready || fail "openbox did not start"
  desktop_program "$state/terminal.pid" "$tmp/xterm.log" xterm -name "$terminal_name" -fa Monospace -fs 11

  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
  cp "$tmp/cert.pem" "$state/cert.pem"
  make_xrdp_sockdir
  start_xrdp "$state/pid" "$state/port" "$tmp/xrdp.out" write_ini xrdp --nodaemon -c "$tmp/xrdp.ini" ||
    fail "xrdp did not start"
  echo "local desktop: $display behind xrdp on 127.0.0.1:$(cat "$state/port")"
}

case "$action" in
  start)
    password_file=${3:?password file}
    start
    ;;
  stop) stop ;;
  *) echo "usage: $0 start STATE PASSWORD_FILE | stop STATE" >&2; exit 2 ;;
esac

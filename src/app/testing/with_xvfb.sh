#!/usr/bin/env bash
# Runs a command on a private Xvfb display (Mesa's software OpenGL), the display number chosen by
# Xvfb itself. Stops the server afterwards. The display is one X screen, 1280x1024 by default;
# XVFB_MONITORS ("1280x800 1024x768") splits it into those monitors side by side, left to right,
# the first the primary, as a desktop of several monitors shows them.
set -euo pipefail
command -v Xvfb >/dev/null || { echo "with_xvfb: Xvfb is not installed" >&2; exit 1; }
fifo=$(mktemp -u "${TMPDIR:-/tmp}/orvex-xvfb-XXXXXX")
mkfifo "$fifo"
trap 'rm -f "$fifo"; [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true' EXIT
monitors=(${XVFB_MONITORS:-})
width=0
height=0
for size in "${monitors[@]}"; do
  [[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "with_xvfb: bad monitor size $size" >&2; exit 1; }
  width=$((width + BASH_REMATCH[1]))
  height=$((height > BASH_REMATCH[2] ? height : BASH_REMATCH[2]))
done
screen=1280x1024x24
[ "${#monitors[@]}" -eq 0 ] || screen="${width}x${height}x24"
# -noreset: Xvfb would otherwise start afresh when its last client leaves, and forget the monitors.
Xvfb -displayfd 3 -screen 0 "$screen" -noreset -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r -t 20 display <"$fifo" || { echo "with_xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
if [ "${#monitors[@]}" -gt 0 ]; then
  command -v xrandr >/dev/null || { echo "with_xvfb: xrandr is not installed (x11-xserver-utils)" >&2; exit 1; }
  # The first monitor takes the screen's one output (it replaces the output's own monitor) and is
  # the primary; the others have none. Physical sizes at 96 dpi.
  x=0
  output=screen
  name='*M1'
  n=1
  for size in "${monitors[@]}"; do
    w=${size%x*}
    h=${size#*x}
    xrandr --setmonitor "$name" "$w/$((w * 254 / 960))x$h/$((h * 254 / 960))+$x+0" "$output" >/dev/null
    x=$((x + w))
    n=$((n + 1))
    name="M$n"
    output=none
  done
fi
# Without a session bus, libdbus would autolaunch one for the private display when Qt asks for it
# (its platform menu bar does), and that can hang the client's first window. These tests need no
# bus: an address that cannot connect makes Qt go on without one at once.
export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent/orvex-no-bus}"
"$@"

#!/usr/bin/env bash
# Runs a command on a private Xvfb display (Mesa's software OpenGL), the display number chosen by
# Xvfb itself. Stops the server afterwards. XVFB_SCREENS lists the screens (one X screen each),
# by default one of 1280x1024x24.
set -euo pipefail
command -v Xvfb >/dev/null || { echo "with_xvfb: Xvfb is not installed" >&2; exit 1; }
fifo=$(mktemp -u "${TMPDIR:-/tmp}/orvex-xvfb-XXXXXX")
mkfifo "$fifo"
trap 'rm -f "$fifo"; [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true' EXIT
screens=()
n=0
for size in ${XVFB_SCREENS:-1280x1024x24}; do
  screens+=(-screen "$n" "$size")
  n=$((n + 1))
done
Xvfb -displayfd 3 "${screens[@]}" -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r -t 20 display <"$fifo" || { echo "with_xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
# Without a session bus, libdbus would autolaunch one for the private display when Qt asks for it
# (its platform menu bar does), and that can hang the client's first window. These tests need no
# bus: an address that cannot connect makes Qt go on without one at once.
export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent/orvex-no-bus}"
"$@"

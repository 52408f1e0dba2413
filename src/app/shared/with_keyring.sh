#!/usr/bin/env bash
# Runs a command on a private session bus with an unlocked gnome-keyring in a throw-away home, so
# that tests of the Secret Service touch no real keyring. Fails (never skips) when the tools are
# missing or the keyring does not come up.
set -euo pipefail
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "with_keyring: $tool is not installed" >&2; exit 1; }
done
home=$(mktemp -d "${TMPDIR:-/tmp}/orvex-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME=$home XDG_DATA_HOME=$home/share XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
unset GNOME_KEYRING_CONTROL
dbus-run-session -- bash -c '
  # The login keyring is created with this password and left unlocked.
  printf "orvex-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null || true" EXIT
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      "$@"
      exit
    fi
    sleep 0.1
  done
  echo "with_keyring: the keyring did not come up" >&2
  cat "$HOME/keyring.log" >&2
  exit 1
' with_keyring "$@"

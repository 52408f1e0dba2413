#!/usr/bin/env bash
# Starts or stops a private PulseAudio for the audio tests: a null sink (what is played is read back
# from its monitor) and a sine source (the microphone), reachable only through a socket in the
# state folder. It stops exactly the process it started.
#
#   pulse_fixture.sh start STATE_DIR   writes STATE_DIR/server (the PULSE_SERVER value), or
#                                      STATE_DIR/absent saying why not
#   pulse_fixture.sh stop STATE_DIR    stops the server and removes the files
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}

. "$(dirname "$0")/fixture_lib.sh"

stop() {
  stop_pid "$state/pulseaudio.pid"
  rm -rf -- "$state/run" "$state/home" "$state/native" "$state/server" "$state/absent" "$state/pulseaudio.log"
}

case $action in
  stop)
    stop
    ;;
  start)
    mkdir -p "$state"
    stop
    if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
      echo "pulseaudio and pulseaudio-utils are not installed" >"$state/absent"
      echo "pulse fixture: $(cat "$state/absent")"
      exit 0
    fi
    mkdir -p "$state/run" "$state/home"
    export HOME=$state/home PULSE_RUNTIME_PATH=$state/run PULSE_SERVER=unix:$state/native
    # As root it warns that it is not meant to run so, and goes on.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=stderr \
      -L "module-native-protocol-unix socket=$state/native auth-anonymous=1" \
      -L "module-null-sink sink_name=orvex_null rate=48000 channels=2" \
      -L "module-sine-source source_name=orvex_sine rate=48000 frequency=880" \
      </dev/null >"$state/pulseaudio.log" 2>&1 &
    echo $! >"$state/pulseaudio.pid"
    for _ in $(seq 100); do
      if pactl info >/dev/null 2>&1; then
        pactl set-default-sink orvex_null
        pactl set-default-source orvex_sine
        echo "unix:$state/native" >"$state/server"
        echo "pulse fixture: pid $(cat "$state/pulseaudio.pid") on $state/native"
        exit 0
      fi
      running "$(cat "$state/pulseaudio.pid")" || break
      sleep 0.1
    done
    echo "pulse fixture: pulseaudio did not start; its output:" >&2
    cat "$state/pulseaudio.log" >&2 || true
    stop
    exit 1
    ;;
esac

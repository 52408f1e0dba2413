# Shared by the peer fixture scripts (sourced, not run).

# Whether the process runs. One that has ended counts as stopped even before it is reaped: the
# fixtures' processes outlive the script that started them, and their new parent (init, or a
# subreaper) may take seconds to reap them.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  case ${stat%% *} in
    Z | X) return 1 ;;
    *) return 0 ;;
  esac
}

# Stops the process whose id the file holds (TERM, then KILL after 5 s) and removes the file.
stop_pid() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      running "$pid" || break
      sleep 0.1
    done
    running "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

# Whether a program listens on 127.0.0.1:PORT. A port that does not answer within 2 s (a listener
# whose queue is full and never accepts drops the connection request, which the kernel would retry
# for minutes) counts as in use.
port_in_use() {
  local status=0
  timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port_in_use "$1" 2>/dev/null || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 124 ]
}

# Whether any process of the group still runs (an ended one counts as stopped, as above).
group_running() {
  local pid
  for pid in $(pgrep -g "$1" 2>/dev/null); do
    running "$pid" && return 0
  done
  return 1
}

# Stops the process group the pid file names (a program started with setsid leads its own) with all
# its members, TERM, then KILL after 5 s, and removes the file.
stop_group() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  if running "$pid" || group_running "$pid"; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      running "$pid" || group_running "$pid" || break
      sleep 0.1
    done
    if running "$pid" || group_running "$pid"; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

# A throw-away certificate authority and a server certificate it issued for localhost and
# 127.0.0.1, so that a client can check the server strictly with the CA as its only root.
#   make_test_certificate DIR CERT KEY   writes DIR/ca.pem, CERT and KEY (RSA 2048)
make_test_certificate() {
  local dir=$1 cert=$2 key=$3
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Orvex Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
    -extfile "$dir/server.ext" -out "$cert" >/dev/null 2>&1
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
}

# An xrdp.ini for a test xrdp on 127.0.0.1:PORT, TLS with DIR/cert.pem and DIR/key.pem, its log in
# DIR/xrdp.log. GLOBALS are further lines of [Globals]; SESSIONS, when given, are the session
# sections (default: one, sessions through Xorg).
#   write_xrdp_ini DIR PORT GLOBALS [SESSIONS]   writes DIR/xrdp.ini
write_xrdp_ini() {
  local dir=$1 port=$2 globals=$3
  local sessions=${4:-"[Xorg]
name=Xorg
lib=libxup.so
username=ask
password=ask
ip=127.0.0.1
port=-1
code=20"}
  cat >"$dir/xrdp.ini" <<INI
[Globals]
ini_version=1
fork=true
port=tcp://127.0.0.1:$port
use_vsock=false
tcp_nodelay=true
security_layer=tls
crypt_level=none
certificate=$dir/cert.pem
key_file=$dir/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
allow_channels=true
allow_multimon=true
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=32
new_cursors=true
use_fastpath=both
$globals

[Logging]
LogFile=$dir/xrdp.log
LogLevel=INFO
EnableSyslog=false
EnableConsole=false

[Channels]
rdpdr=true
rdpsnd=true
drdynvc=true
cliprdr=true
rail=true

$sessions
INI
}

# Starts a test xrdp on a free 127.0.0.1 port and waits until it listens. For each port tried,
# WRITE_INI PORT writes the configuration, then COMMAND... runs xrdp in the foreground, its pid
# written to PID_FILE, its output to OUT. Writes the port to PORT_FILE; fails after 20 ports.
# xrdp leads a process group of its own, which holds the process it forks for each connection, so
# that stop_xrdp ends those too.
#   start_xrdp PID_FILE PORT_FILE OUT WRITE_INI COMMAND...
start_xrdp() {
  local pid_file=$1 port_file=$2 out=$3 write_ini=$4
  shift 4
  local port pid
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    "$write_ini" "$port"
    setsid "$@" </dev/null >"$out" 2>&1 &
    pid=$!
    echo "$pid" >"$pid_file"
    for _ in $(seq 50); do
      running "$pid" || break
      if port_in_use "$port"; then
        echo "$port" >"$port_file"
        return 0
      fi
      sleep 0.1
    done
    # Not listening: the port was taken meanwhile, or xrdp failed; stop it and try another port.
    stop_group "$pid_file"
  done
  return 1
}

# Stops a test xrdp that start_xrdp started, with every connection's process, and removes PID_FILE.
# An xrdp that had ended before its stop is a fault of the run: the end of its log and output
# (xrdp.log and xrdp.out in the folder TMPDIR_FILE names) is printed, so that the test output shows
# why, and the stop fails (after stopping the rest all the same).
#   stop_xrdp PID_FILE TMPDIR_FILE
stop_xrdp() {
  local file=$1 dir=""
  [ -f "$file" ] || return 0
  [ -f "$2" ] && dir=$(cat "$2")
  local pid status=0 log
  pid=$(cat "$file")
  if ! running "$pid"; then
    echo "xrdp (pid $pid) had ended before its stop; the end of its log and output:" >&2
    for log in "$dir/xrdp.log" "$dir/xrdp.out"; do
      [ -n "$dir" ] && [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
    done
    status=1
  fi
  stop_group "$file"
  return $status
}

# xrdp expects its socket folder; only root may create it under /run.
# The modes are explicit: a caller's umask (077 in the local broker) would otherwise leave
# /run/xrdp closed to the session's user, whose channel server then finds no socket folder.
make_xrdp_sockdir() {
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/xrdp/sockdir ]; then
    install -d -m 0755 /run/xrdp
    install -d -m 3777 /run/xrdp/sockdir
  fi
}

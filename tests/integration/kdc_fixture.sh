#!/usr/bin/env bash
# Starts or stops a private Kerberos realm for the authentication tests: MIT's KDC on a free
# 127.0.0.1 port (UDP and TCP), its database, configuration and logs in a temporary folder, and an
# HTTPS KDC proxy in front of it whose certificate a private test CA signs for 127.0.0.1.
#
#   kdc_fixture.sh start STATE_DIR   writes STATE_DIR/env (KRB5_CONFIG, ports, keytab, CA...)
#   kdc_fixture.sh stop STATE_DIR    stops exactly the processes it started, removes its files
#
# No system KDC is touched: the package may install a service, but nothing here starts it, and
# every tool reads only the private KRB5_CONFIG / KRB5_KDC_PROFILE.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
here=$(cd "$(dirname "$0")" && pwd)

realm=TESSEL.TEST
host=rdp.tessel.test
# Fixture accounts; the passwords are test values, not secrets.
user=alice
password='Kdc-Fixture-Pw-31415'

. "$here/fixture_lib.sh"

stop() {
  stop_pid "$state/proxy.pid"
  stop_pid "$state/kdc.pid"
  if [ -f "$state/tmpdir" ]; then
    rm -rf -- "$(cat "$state/tmpdir")"
  fi
  rm -f "$state/env" "$state/tmpdir" "$state/absent"
}

start() {
  stop
  mkdir -p "$state"
  for tool in krb5kdc kdb5_util kadmin.local openssl; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      echo "$tool is not installed" >"$state/absent"
      echo "kdc fixture: $tool absent, tests will skip"
      exit 0
    fi
  done
  if ! /usr/bin/python3 -c "import kdcproxy" 2>/dev/null; then
    echo "python3-kdcproxy is not installed" >"$state/absent"
    echo "kdc fixture: kdcproxy absent, tests will skip"
    exit 0
  fi
  export PATH="$PATH:/usr/sbin"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-kdc.XXXXXX")
  echo "$tmp" >"$state/tmpdir"
  export KRB5_CONFIG="$tmp/krb5.conf" KRB5_KDC_PROFILE="$tmp/kdc.conf"

  write_config() {
    cat >"$tmp/krb5.conf" <<CONF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
[realms]
  $realm = {
    kdc = 127.0.0.1:$1
  }
CONF
    cat >"$tmp/kdc.conf" <<CONF
[kdcdefaults]
  kdc_ports = $1
  kdc_tcp_listen = 127.0.0.1:$1
  kdc_listen = 127.0.0.1:$1
[realms]
  $realm = {
    database_name = $tmp/principal
    key_stash_file = $tmp/stash
    acl_file = $tmp/kadm5.acl
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }
[logging]
  kdc = FILE:$tmp/kdc.log
CONF
  }

  write_config 88
  : >"$tmp/kadm5.acl"
  kdb5_util -r "$realm" create -s -P "fixture-master-key" >"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "addprinc +requires_preauth -pw $password $user" >>"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "addprinc -randkey TERMSRV/$host" >>"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "ktadd -k $tmp/termsrv.keytab TERMSRV/$host" >>"$tmp/setup.out" 2>&1
  chmod 600 "$tmp/termsrv.keytab"
  # The test gateway's HTTP service.
  kadmin.local -r "$realm" -q "addprinc -randkey HTTP/localhost" >>"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "ktadd -k $tmp/http.keytab HTTP/localhost" >>"$tmp/setup.out" 2>&1
  chmod 600 "$tmp/http.keytab"

  kdc_port=
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    write_config "$port"
    krb5kdc -n -r "$realm" </dev/null >"$tmp/kdc.out" 2>&1 &
    pid=$!
    echo "$pid" >"$state/kdc.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port"; then kdc_port=$port; break; fi
      sleep 0.1
    done
    [ -n "$kdc_port" ] && break
    stop_pid "$state/kdc.pid"
  done
  if [ -z "$kdc_port" ]; then
    echo "kdc fixture: krb5kdc did not start" >&2
    cat "$tmp/setup.out" "$tmp/kdc.out" "$tmp/kdc.log" >&2 || true
    stop
    exit 1
  fi

  # The proxy's certificate, from a CA of the fixture's own.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvex KDC fixture CA" \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tmp/proxy.key" -out "$tmp/proxy.csr" \
    >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tmp/proxy.ext"
  openssl x509 -req -in "$tmp/proxy.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
    -extfile "$tmp/proxy.ext" -out "$tmp/proxy.pem" >/dev/null 2>&1
  cat >"$tmp/kdcproxy.conf" <<CONF
[global]
use_dns = false
configs =
[$realm]
kerberos = kerberos://127.0.0.1:$kdc_port
CONF

  proxy_port=
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    KDCPROXY_CONFIG="$tmp/kdcproxy.conf" /usr/bin/python3 "$here/kdc_proxy.py" "$port" "$tmp/proxy.pem" "$tmp/proxy.key" \
      </dev/null >"$tmp/proxy.out" 2>&1 &
    pid=$!
    echo "$pid" >"$state/proxy.pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if port_in_use "$port"; then proxy_port=$port; break; fi
      sleep 0.1
    done
    [ -n "$proxy_port" ] && break
    stop_pid "$state/proxy.pid"
  done
  if [ -z "$proxy_port" ]; then
    echo "kdc fixture: KDC proxy did not start" >&2
    cat "$tmp/proxy.out" >&2 || true
    stop
    exit 1
  fi

  cat >"$state/env" <<ENV
KRB5_CONFIG=$tmp/krb5.conf
KDC_PORT=$kdc_port
KDC_PROXY_PORT=$proxy_port
KDC_PROXY_CA=$tmp/ca.pem
KDC_REALM=$realm
KDC_HOST=$host
KDC_USER=$user
KDC_PASSWORD=$password
KDC_KEYTAB=$tmp/termsrv.keytab
KDC_HTTP_KEYTAB=$tmp/http.keytab
ENV
  echo "kdc fixture: KDC pid $(cat "$state/kdc.pid") on 127.0.0.1:$kdc_port, proxy on $proxy_port"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) echo "unknown action $action" >&2; exit 2 ;;
esac

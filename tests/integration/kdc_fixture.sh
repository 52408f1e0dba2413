#!/usr/bin/env bash
# Starts or stops a private Kerberos realm for the authentication tests: MIT's KDC on a free
# 127.0.0.1 port (UDP and TCP), its database, configuration and logs in a temporary folder, and an
# HTTPS KDC proxy in front of it whose certificate a private test CA signs for 127.0.0.1.
#
# The KDC also takes smart-card logon (PKINIT): the same CA signs its KDC certificate and the
# certificates of the smart-card account, one naming it as a user principal name, one by its
# common name only, one naming nobody; a second CA that the KDC does not trust signs another.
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
# The smart-card account: it has no password, only certificates.
card_user=carol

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

  # A CA of the fixture's own, a KDC certificate for the realm and the smart-card certificates.
  make_certificates() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvex KDC fixture CA" \
      -keyout "$tmp/ca.key" -out "$tmp/ca.pem" >/dev/null 2>&1
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvex untrusted CA" \
      -keyout "$tmp/other-ca.key" -out "$tmp/other-ca.pem" >/dev/null 2>&1
    # The KDC's: the KDC's extended key usage and krbtgt/REALM@REALM as its PKINIT name.
    cat >"$tmp/pkinit.ext" <<EXT
[kdc]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = 1.3.6.1.5.2.3.5
subjectAltName = otherName:1.3.6.1.5.2.2;SEQUENCE:kdc_principal
[kdc_principal]
realm = EXP:0, GeneralString:$realm
principal_name = EXP:1, SEQUENCE:kdc_name
[kdc_name]
name_type = EXP:0, INTEGER:2
name_string = EXP:1, SEQUENCE:kdc_components
[kdc_components]
c1 = GeneralString:krbtgt
c2 = GeneralString:$realm
[card_upn]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, 1.3.6.1.5.2.3.4, 1.3.6.1.4.1.311.20.2.2
subjectAltName = otherName:1.3.6.1.4.1.311.20.2.3;UTF8:$card_user@$realm
[card_plain]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, 1.3.6.1.5.2.3.4, 1.3.6.1.4.1.311.20.2.2
EXT
    # name, CA, extension section, subject
    while read -r name ca section subject; do
      openssl req -newkey rsa:2048 -nodes -subj "$subject" -keyout "$tmp/$name.key" -out "$tmp/$name.csr" \
        >/dev/null 2>&1
      openssl x509 -req -in "$tmp/$name.csr" -CA "$tmp/$ca.pem" -CAkey "$tmp/$ca.key" -CAcreateserial -days 2 \
        -extfile "$tmp/pkinit.ext" -extensions "$section" -out "$tmp/$name.pem" >/dev/null 2>&1
    done <<LIST
kdc ca kdc /CN=kdc.tessel.test
card-upn ca card_upn /CN=Carol Card
card-cn ca card_plain /CN=$card_user
card-none ca card_plain /O=Orvex fixture
card-other other-ca card_upn /CN=Carol Card
LIST
    # What a client trusts: both CAs (the KDC trusts only the first).
    cat "$tmp/ca.pem" "$tmp/other-ca.pem" >"$tmp/client-anchors.pem"
    # The client reads them as DER, the card's key as PKCS#1.
    for name in card-upn card-cn card-none card-other; do
      openssl x509 -in "$tmp/$name.pem" -outform DER -out "$tmp/$name.der"
      openssl rsa -in "$tmp/$name.key" -outform DER -traditional -out "$tmp/$name.key.der" 2>/dev/null
    done
  }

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
    pkinit_identity = FILE:$tmp/kdc.pem,$tmp/kdc.key
    pkinit_anchors = FILE:$tmp/ca.pem
    pkinit_allow_upn = true
  }
[logging]
  kdc = FILE:$tmp/kdc.log
CONF
  }

  make_certificates
  write_config 88
  : >"$tmp/kadm5.acl"
  kdb5_util -r "$realm" create -s -P "fixture-master-key" >"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "addprinc +requires_preauth -pw $password $user" >>"$tmp/setup.out" 2>&1
  # Smart-card logon only: a random key nobody knows, and its certificates matched by their names.
  kadmin.local -r "$realm" -q "addprinc +requires_preauth -randkey $card_user" >>"$tmp/setup.out" 2>&1
  kadmin.local -r "$realm" -q "setstr $card_user pkinit_cert_match \"||<SUBJECT>CN=$card_user\$<SUBJECT>CN=Carol Card\$\"" \
    >>"$tmp/setup.out" 2>&1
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

  # The proxy's certificate, from the fixture's CA.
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
KDC_CARD_USER=$card_user
KDC_CARD_DIR=$tmp
KDC_CARD_ANCHORS=$tmp/client-anchors.pem
ENV
  echo "kdc fixture: KDC pid $(cat "$state/kdc.pid") on 127.0.0.1:$kdc_port, proxy on $proxy_port"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) echo "unknown action $action" >&2; exit 2 ;;
esac

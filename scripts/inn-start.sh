#!/usr/bin/env bash
# Starts a local INN news server for the integration tests and fills it with
# the test articles. Safe to run again: a running INN is used as it is,
# articles already on the server are not posted twice.
#
# Usage: scripts/inn-start.sh STATE_DIR
#
# Listens on 127.0.0.1:119 (innd, which hands readers to nnrpd after MODE
# READER) and on 127.0.0.1:11119 (a second nnrpd that requires AUTHINFO:
# user "tamso", password "tamso-test"). More readers that require the same
# AUTHINFO, with a throw-away certificate authority:
#   127.0.0.1:11563  TLS from the first byte; certificate for localhost and ::1
#   127.0.0.1:11564  plain, offering STARTTLS with that certificate
#   127.0.0.1:11565  TLS with an expired certificate
#   127.0.0.1:11566  TLS with a self-signed certificate
#   [::1]:11120      plain, over IPv6
# STATE_DIR gets the servers' output (inn.log), the posted articles
# (corpus/GROUP/*.art, CR LF lines, not dot-stuffed), the authority's
# certificate (tls/ca.pem), the self-signed certificate's SHA-256 fingerprint
# (tls/selfsigned.sha256) and the list of what this script started (started),
# which scripts/inn-stop.sh reads.
set -euo pipefail

# The servers started here outlive the script: they must not inherit the
# caller's descriptors, above all a lock of the caller's (`flock LOCK
# scripts/inn-start.sh ...`), which they would hold as long as they run.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null || true
done

state=${1:?usage: $0 STATE_DIR}
mkdir -p "$state"
state=$(cd "$state" && pwd)
log=$state/inn.log
started=$state/started
touch "$started"

bin=/usr/lib/news/bin
conf=/etc/news/inn.conf
auth_port=11119
# nnrpd runs as news and must read its files: not under a build directory
# that may sit in root's home.
auth_dir=/var/lib/news/tamso-test

fail() { echo "inn-start: $*" >&2; exit 1; }
news() { runuser -u news -- "$@"; }

[ "$(id -u)" = 0 ] || fail "must run as root"
[ -x $bin/rc.news ] && [ -f $conf ] || fail "INN is not installed (scripts/deps.sh test installs it)"

# inn.conf: a key set to one value, other lines kept.
set_key() {
  grep -qE "^$1:[[:space:]]*$2\$" $conf && [ "$(grep -cE "^$1:" $conf)" = 1 ] && return 0
  sed -i -E "/^$1:/d" $conf
  echo "$1: $2" >> $conf
}
grep -qE '^domain:[[:space:]]*[^[:space:]]' $conf || set_key domain localdomain
grep -qE '^pathhost:[[:space:]]*[^[:space:]]' $conf || set_key pathhost tamso-test.localdomain
set_key bindaddress 127.0.0.1
set_key maxartsize 20000000
set_key localmaxartsize 20000000
set_key nnrpdloadlimit 0

if ! dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q 'install ok installed'; then
  dpkg --configure inn2 >>"$log" 2>&1 || fail "inn2 does not configure; see $log"
fi

# INN's scripts send output to /dev/null as news; a tool run as root that sets
# file modes (uudecode -o /dev/null) can take that away. Put it back.
if ! news sh -c ': >/dev/null' 2>/dev/null && [ -c /dev/null ]; then
  echo "inn-start: /dev/null was not writable for all; mode set back to 666" | tee -a "$log" >&2
  chmod 666 /dev/null
fi
news sh -c ': >/dev/null' 2>/dev/null || fail "/dev/null is not writable for news"

pathrun=$(news $bin/innconfval pathrun)
install -d -o news -g news "$pathrun"

innd_running() { news $bin/ctlinnd -t 5 mode >/dev/null 2>&1; }

# The first status line of a server (HOST PORT), or nothing.
greeting() {
  local line=""
  { exec 3<>"/dev/tcp/$1/$2"; } 2>/dev/null || return 0
  read -r -t 5 line <&3 || true
  exec 3<&-
  echo "$line"
}
answers() { case $(greeting 127.0.0.1 "$1") in 20[01]*) return 0 ;; *) return 1 ;; esac; }
answers6() { case $(greeting ::1 "$1") in 20[01]*) return 0 ;; *) return 1 ;; esac; }
# The same through TLS, taking any certificate.
answers_tls() {
  timeout 10 python3 - "$1" <<'PY' >/dev/null 2>&1
import socket, ssl, sys
context = ssl._create_unverified_context()
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5) as raw:
    with context.wrap_socket(raw) as tls:
        sys.exit(0 if tls.recv(100)[:3] in (b"200", b"201") else 1)
PY
}

# A standalone nnrpd requiring AUTHINFO, unless something answers already.
# Usage: start_reader PORT CHECK INNCONF NNRPD-ARGS...
start_reader() {
  local port=$1 check=$2 innconf=$3
  shift 3
  $check "$port" && return 0
  local pidfile=$pathrun/nnrpd-$port.pid
  echo "starting nnrpd on port $port" >>"$log"
  rm -f "$pidfile"
  news env INNCONF="$innconf" $bin/nnrpd -D -p "$port" -c "$auth_dir/readers.conf" "$@" \
    </dev/null >>"$log" 2>&1 || fail "nnrpd on port $port did not start; see $log"
  for _ in $(seq 30); do [ -s "$pidfile" ] && break; sleep 0.2; done
  [ -s "$pidfile" ] || fail "nnrpd on port $port wrote no pid file; see $log"
  sed -i "/^nnrpd [0-9]* $port\$/d" "$started"
  echo "nnrpd $(cat "$pidfile") $port" >>"$started"
  for _ in $(seq 30); do $check "$port" && return 0; sleep 1; done
  fail "nothing answers on port $port; see $log"
}

if ! innd_running; then
  echo "starting innd" >>"$log"
  news $bin/rc.news start </dev/null >>"$log" 2>&1 || fail "rc.news failed; see $log"
  grep -qx innd "$started" || echo innd >>"$started"
  for _ in $(seq 60); do innd_running && break; sleep 1; done
fi
innd_running || fail "innd did not come up; see $log and /var/log/news/news.err"
for _ in $(seq 30); do answers 119 && break; sleep 1; done
answers 119 || fail "nothing answers on 127.0.0.1:119; see $log"

# Groups.
for group in tamso.test.small tamso.test.bulk tamso.test.engine.a tamso.test.engine.b tamso.test.engine.c \
    tamso.bench.yenc.small tamso.bench.yenc.big tamso.test.drill; do
  grep -q "^$group " "$(news $bin/innconfval pathdb)/active" ||
    news $bin/ctlinnd -t 30 newgroup "$group" y >>"$log" 2>&1 || fail "cannot create $group"
done

# The reader that requires a password.
install -d -o news -g news -m 0750 "$auth_dir"
hash=$(perl -e 'print crypt("tamso-test", q($6$tamsotestsalt$))')
printf 'tamso:%s\n' "$hash" >"$auth_dir/passwd"
cat >"$auth_dir/readers.conf" <<CONF
auth "tamso" {
    hosts: "*"
    auth: "ckpasswd -f $auth_dir/passwd"
}
access "tamso" {
    users: "tamso"
    newsgroups: "*"
    access: R
}
CONF
chown news:news "$auth_dir/passwd" "$auth_dir/readers.conf"
chmod 0640 "$auth_dir/passwd"
# The plain readers read an inn.conf of this script's own, without the
# system's TLS keys: with them, nnrpd would offer STARTTLS.
plain_conf=$auth_dir/inn.conf
grep -vE '^tls[a-z]*:' $conf >"$plain_conf"
chown news:news "$plain_conf"
start_reader $auth_port answers "$plain_conf" -b 127.0.0.1

# Certificates, made once: an authority, a server certificate it signs for
# localhost and ::1 (not for 127.0.0.1: connecting by that address is the
# wrong-name case), an expired one, and a self-signed one.
tls_dir=/var/lib/news/tamso-tls
install -d -o news -g news -m 0750 "$tls_dir"
make_cert() {  # NAME DAYS [self]
  local name=$1 days=$2
  [ -s "$tls_dir/$name.pem" ] && [ -s "$tls_dir/$name.key" ] && return 0
  printf 'subjectAltName=DNS:localhost,IP:::1\nbasicConstraints=CA:FALSE\n' >"$tls_dir/ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls_dir/$name.key" \
    -out "$tls_dir/$name.csr" -subj "/CN=localhost" >>"$log" 2>&1 || fail "openssl req failed; see $log"
  if [ "${3:-}" = self ]; then
    openssl x509 -req -in "$tls_dir/$name.csr" -key "$tls_dir/$name.key" -days "$days" \
      -extfile "$tls_dir/ext" -out "$tls_dir/$name.pem" >>"$log" 2>&1
  else
    openssl x509 -req -in "$tls_dir/$name.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
      -CAcreateserial -days "$days" -extfile "$tls_dir/ext" -out "$tls_dir/$name.pem" >>"$log" 2>&1
  fi || fail "openssl x509 failed for $name; see $log"
}
if ! [ -s "$tls_dir/ca.pem" ] || ! [ -s "$tls_dir/ca.key" ]; then
  rm -f "$tls_dir"/*.pem "$tls_dir"/*.key
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls_dir/ca.key" \
    -out "$tls_dir/ca.pem" -days 3650 -subj "/CN=tamso test authority" >>"$log" 2>&1 ||
    fail "cannot make the test authority; see $log"
fi
make_cert server 3650
make_cert expired -1
make_cert selfsigned 3650 self
chown news:news "$tls_dir"/*
chmod 0640 "$tls_dir"/*.key
install -d "$state/tls"
cp "$tls_dir/ca.pem" "$state/tls/ca.pem"
openssl x509 -in "$tls_dir/selfsigned.pem" -noout -fingerprint -sha256 | sed 's/^.*=//' \
  >"$state/tls/selfsigned.sha256"

# Each TLS reader reads an inn.conf of its own naming its certificate.
tls_conf() {  # NAME -> path of that inn.conf
  local out=$tls_dir/$1.conf
  grep -vE '^tls(certfile|keyfile|cafile|capath):' $conf >"$out"
  printf 'tlscertfile: %s\ntlskeyfile: %s\n' "$tls_dir/$1.pem" "$tls_dir/$1.key" >>"$out"
  chown news:news "$out"
  echo "$out"
}
start_reader 11563 answers_tls "$(tls_conf server)" -b 127.0.0.1 -S
start_reader 11564 answers "$(tls_conf server)" -b 127.0.0.1
start_reader 11565 answers_tls "$(tls_conf expired)" -b 127.0.0.1 -S
start_reader 11566 answers_tls "$(tls_conf selfsigned)" -b 127.0.0.1 -S
start_reader 11120 answers6 "$plain_conf" -6 ::1

# Articles.
python3 "$(dirname "$0")/inn-corpus.py" "$state/corpus" 127.0.0.1 119 >>"$log" 2>&1 ||
  fail "posting the test articles failed; see $log"
echo "INN ready on 127.0.0.1:119, :$auth_port, TLS on :11563 to :11566, [::1]:11120"

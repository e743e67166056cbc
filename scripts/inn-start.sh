#!/usr/bin/env bash
# Starts a local INN news server for the integration tests and fills it with
# the test articles. Safe to run again: a running INN is used as it is,
# articles already on the server are not posted twice.
#
# Usage: scripts/inn-start.sh STATE_DIR
#
# Listens on 127.0.0.1:119 (innd, which hands readers to nnrpd after MODE
# READER) and on 127.0.0.1:11119 (a second nnrpd that requires AUTHINFO:
# user "tamso", password "tamso-test"). STATE_DIR gets the servers' output
# (inn.log), the posted articles (corpus/GROUP/*.art, CR LF lines, not
# dot-stuffed) and the list of what this script started (started), which
# scripts/inn-stop.sh reads.
set -euo pipefail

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

# The first status line of a server, or nothing.
greeting() {
  local line=""
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 0
  read -r -t 5 line <&3 || true
  exec 3<&-
  echo "$line"
}
answers() { case $(greeting "$1") in 20[01]*) return 0 ;; *) return 1 ;; esac; }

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
for group in tamso.test.small tamso.test.bulk tamso.test.engine.a tamso.test.engine.b; do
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
pidfile=$pathrun/nnrpd-$auth_port.pid
if ! answers $auth_port; then
  echo "starting nnrpd on port $auth_port" >>"$log"
  rm -f "$pidfile"
  news $bin/nnrpd -D -b 127.0.0.1 -p $auth_port -c "$auth_dir/readers.conf" </dev/null >>"$log" 2>&1 ||
    fail "nnrpd did not start; see $log"
  for _ in $(seq 30); do [ -s "$pidfile" ] && break; sleep 0.2; done
  [ -s "$pidfile" ] || fail "nnrpd wrote no pid file; see $log"
  sed -i '/^nnrpd /d' "$started"
  echo "nnrpd $(cat "$pidfile")" >>"$started"
fi
for _ in $(seq 30); do answers $auth_port && break; sleep 1; done
answers $auth_port || fail "nothing answers on 127.0.0.1:$auth_port; see $log"

# Articles.
python3 "$(dirname "$0")/inn-corpus.py" "$state/corpus" 127.0.0.1 119 >>"$log" 2>&1 ||
  fail "posting the test articles failed; see $log"
echo "INN ready on 127.0.0.1:119 and :$auth_port"

#!/usr/bin/env bash
# Stops what scripts/inn-start.sh STATE_DIR started, and nothing else.
# Usage: scripts/inn-stop.sh STATE_DIR
set -uo pipefail

state=${1:?usage: $0 STATE_DIR}
started=$state/started
[ -f "$started" ] || exit 0
bin=/usr/lib/news/bin
log=$state/inn.log

status=0
# The extra reader first, then innd.
while read -r what pid _; do
  # Only a pid that is still that reader: never a process that reused it.
  [ "$what" = nnrpd ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nnrpd ] || continue
  kill "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
done <"$started"
if grep -qx innd "$started"; then
  runuser -u news -- $bin/rc.news stop </dev/null >>"$log" 2>&1 || status=1
fi
rm -f "$started"
exit $status

#!/usr/bin/env bash
# The 64 MB yEnc posting (88 parts) from the local INN, fetched by whole
# tamso-run processes: a group pass and the posting's NZB, over one and over
# four connections, the four runs in turn round after round. Prints each
# run's median wall time and the ratios NZB/pass (one connection), and four
# connections / one (pass and NZB). The posting is the one
# bench/yenc_posting_inn.sh posts (posted here if it is not there yet).
#
# Usage: bench/nzb_vs_pass_inn.sh BUILD_DIR [ROUNDS] [STATE_DIR]
# Needs root (INN) and python3; INN is started with scripts/inn-start.sh
# STATE_DIR (default BUILD_DIR/inn-bench). With BENCH_GROUP set, the running
# server is used as it is, with the group BENCH_GROUP.small.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS] [STATE_DIR]}" && pwd)
rounds=${2:-5}
state=${3:-$build/inn-bench}
program=$build/shell/tamso-run
[ -x "$program" ] || program=$build/receive/cli/tamso-run
[ -x "$program" ] || { echo "no tamso-run in $build" >&2; exit 1; }
group=${BENCH_GROUP:-}
if [ -z "$group" ]; then
  "$root/scripts/inn-start.sh" "$state" >&2
  group=tamso.bench.yenc
fi
group=$group.small
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

name=y64m.bin size=$((64 << 20)) parts=88
python3 "$root/bench/yenc_posting_inn.py" "$name" "$size" $(((size + parts - 1) / parts)) "$group" "$work/sha256"
{
  echo '<?xml version="1.0"?>'
  echo '<nzb>'
  echo "<file poster=\"bench\" subject=\"[1/1] - &quot;$name&quot; yEnc (1/$parts)\"><groups><group>$group</group></groups><segments>"
  for n in $(seq 1 $parts); do echo "<segment number=\"$n\">yenc-v3-$name-$n@tamso.test</segment>"; done
  echo '</segments></file>'
  echo '</nzb>'
} > "$work/posting.nzb"

run() {  # KIND CONN: prints the wall seconds
  local kind=$1 conn=$2 dir=$work/run
  rm -rf "$dir"
  mkdir -p "$dir/out" "$dir/work"
  cp "$program" "$dir/tamso-run"
  printf '[INFO]\r\nADDR=127.0.0.1\r\nPORT=119\r\nOUTD=%s/out\r\nWRKD=%s/work\r\nCONN=%d\r\n[DECO]\r\nDECO=1\r\nDEL=0\r\n' \
    "$dir" "$dir" "$conn" > "$dir/tamso.ini"
  printf '#NOT\r\n\r\n#SUB\r\n%s 0 0 0 0 0 0\r\n#END\r\n' "$group" > "$dir/dedarud"
  local args=()
  [ "$kind" = nzb ] && args=(--nzb "$work/posting.nzb")
  sync
  local start end
  start=$(date +%s.%N)
  XDG_RUNTIME_DIR=$dir "$dir/tamso-run" "${args[@]}" 2>"$dir/stderr" >/dev/null ||
    { echo "$kind CONN=$conn: tamso-run failed; $(tail -3 "$dir/stderr")" >&2; exit 1; }
  end=$(date +%s.%N)
  [ "$(sha256sum < "$dir/out/$name" | cut -d' ' -f1)" = "$(cat "$work/sha256")" ] ||
    { echo "$kind CONN=$conn: the file is not the posting's" >&2; exit 1; }
  echo "$end - $start" | bc -l
}

for r in $(seq 1 "$rounds"); do
  for conn in 1 4; do
    for kind in pass nzb; do
      echo "$kind$conn $(run $kind $conn)" >> "$work/times"
    done
  done
done
python3 - "$work/times" <<'PY'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    t.setdefault(k, []).append(float(v))
m = {k: statistics.median(v) for k, v in t.items()}
for k in ("pass1", "nzb1", "pass4", "nzb4"):
    print("%-6s median %.3f s  (%s)" % (k, m[k], " ".join("%.3f" % x for x in t[k])))
print("NZB / pass, CONN=1:     %.2f" % (m["nzb1"] / m["pass1"]))
print("CONN=4 / CONN=1, pass:  %.2f" % (m["pass4"] / m["pass1"]))
print("CONN=4 / CONN=1, NZB:   %.2f" % (m["nzb4"] / m["nzb1"]))
PY

#!/usr/bin/env bash
# The whole tamso-run process fetching one yEnc posting from the local INN
# over one connection, from start to the finished file: a 64 MB file in 88
# parts and a 1 GB file in 1,399 parts of 750 kB. Prints per posting the
# wall time, the peak resident memory and the bytes the process wrote to
# disk per byte of the file, then the 1 GB time over the 64 MB time.
# The postings are posted once, each in a group of its own so that a run
# fetches its posting alone (tamso.bench.yenc.small and tamso.bench.yenc.big;
# a second run finds them there).
#
# Usage: bench/yenc_posting_inn.sh BUILD_DIR [STATE_DIR]
# Needs root (INN), /usr/bin/time, python3; INN is started with
# scripts/inn-start.sh STATE_DIR (default BUILD_DIR/inn-bench). With
# BENCH_GROUP set, the running server is used as it is, with the groups
# BENCH_GROUP.small and BENCH_GROUP.big.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [STATE_DIR]}" && pwd)
state=${2:-$build/inn-bench}
program=$build/shell/tamso-run
[ -x "$program" ] || program=$build/receive/cli/tamso-run
[ -x "$program" ] || { echo "no tamso-run in $build" >&2; exit 1; }
group=${BENCH_GROUP:-}
if [ -z "$group" ]; then
  "$root/scripts/inn-start.sh" "$state" >&2
  group=tamso.bench.yenc
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # NAME SIZE PART_SIZE GROUP
  local name=$1 size=$2 part=$3 group=$4 dir=$work/$1
  python3 "$root/bench/yenc_posting_inn.py" "$name" "$size" "$part" "$group" "$work/$name.sha256"
  mkdir -p "$dir/out" "$dir/work"
  cp "$program" "$dir/tamso-run"
  printf '[INFO]\r\nADDR=127.0.0.1\r\nPORT=119\r\nOUTD=%s/out\r\nWRKD=%s/work\r\n[DECO]\r\nDECO=1\r\nDEL=0\r\n' \
    "$dir" "$dir" > "$dir/tamso.ini"
  printf '#NOT\r\n\r\n#SUB\r\n%s 0 0 0 0 0 0\r\n#END\r\n' "$group" > "$dir/dedarud"
  sync
  XDG_RUNTIME_DIR=$dir /usr/bin/time -v -o "$dir/time" "$dir/tamso-run" 2>"$dir/stderr" ||
    { echo "$name: tamso-run failed; $(tail -3 "$dir/stderr")" >&2; exit 1; }
  local got
  got=$(sha256sum "$dir/out/$name" | cut -d' ' -f1)
  [ "$got" = "$(cat "$work/$name.sha256")" ] || { echo "$name: the file is not the posting's" >&2; exit 1; }
  local wall rss_kb blocks
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$dir/time")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time")
  # File system outputs: the process's written bytes in 512-byte blocks.
  blocks=$(awk -F': ' '/File system outputs/ {print $2}' "$dir/time")
  printf '%-10s %6d parts  %7.2f s  peak RSS %5.1f MB  written per file byte %.3f\n' \
    "$name" $(((size + part - 1) / part)) "$wall" "$(echo "$rss_kb / 1024" | bc -l)" \
    "$(echo "$blocks * 512 / $size" | bc -l)"
  echo "$wall" > "$work/$name.wall"
  rm -rf "$dir/out"
}

run y64m.bin $((64 << 20)) $(((64 << 20) / 88 + 1)) "$group.small"
run y1g.bin $((1 << 30)) 768000 "$group.big"
printf '1 GB time / 64 MB time: %.1f\n' "$(echo "$(cat "$work/y1g.bin.wall") / $(cat "$work/y64m.bin.wall")" | bc -l)"

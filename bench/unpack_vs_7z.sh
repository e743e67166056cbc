#!/usr/bin/env bash
# Unpacking 1 GB of 7z volumes (store mode, -mx0, 100 MB volumes: three
# files of 340 MB and twenty of 200 kB, random bytes) by the unpack step
# (bench_unpack_tool: both readings, every member synced before it is named)
# side by side with Debian's 7-Zip (`7zz x`) on the same volumes, whole
# processes under /usr/bin/time, best of RUNS each, in turn. 7-Zip leaves its
# files in the page cache; the third line gives it a `sync` for the same
# durability. What a run unpacked is removed after it, untimed (removing
# files already on disk costs the file system far more than removing files
# that never left the page cache), and the disk is synced before each run.
# Usage: bench/unpack_vs_7z.sh BUILD_DIR [RUNS] (default build/dev, 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
runs=${2:-3}
seven=$(command -v 7zz || command -v 7z)
work="$build/unpack-bench"
mkdir -p "$work"
if [ ! -f "$work/vols/set.7z.001" ]; then
  rm -rf "$work/src" "$work/vols"
  mkdir -p "$work/src" "$work/vols"
  for i in 1 2 3; do head -c 340M /dev/urandom > "$work/src/big$i.bin"; done
  for i in $(seq 1 20); do head -c 200K /dev/urandom > "$work/src/small$i.dat"; done
  (cd "$work/src" && "$seven" a -mx0 -v100m ../vols/set.7z . >/dev/null)
  rm -rf "$work/src"
fi
mkdir -p "$work/out"
# Best wall seconds and the largest peak RSS (kB) of a command over the runs.
measure() {
  local best="" peak=0 line wall rss
  for _ in $(seq "$runs"); do
    sync
    line=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1)
    rm -rf "$work/out"/*
    wall=${line% *}
    rss=${line#* }
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best=$wall; fi
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  echo "$best $peak"
}
tamso=$(measure "$build/bench/bench_unpack_tool" --keep "$work/vols" "$work/out")
plain=$(measure "$seven" x -y -o"$work/out/7z" "$work/vols/set.7z.001")
synced=$(measure sh -c "'$seven' x -y -o'$work/out/7z' '$work/vols/set.7z.001' && sync")
echo "tamso unpack:     ${tamso% *} s, peak ${tamso#* } kB"
echo "7z x:             ${plain% *} s, peak ${plain#* } kB"
echo "7z x, then sync:  ${synced% *} s, peak ${synced#* } kB"
awk -v a="${tamso% *}" -v b="${plain% *}" -v c="${synced% *}" \
  'BEGIN { printf "tamso / 7z x: %.2f   tamso / (7z x + sync): %.2f\n", a / b, a / c }'

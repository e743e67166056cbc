#!/usr/bin/env bash
# Whole processes fetching from the local INN over one connection, side by
# side in interleaved runs: tamso-run of BUILD_DIR, tamso-run of REF_BUILD_DIR
# (a build of an older tree) and NZBGet, each given the same articles:
#   (a) a 64 MB yEnc posting in 88 parts (tamso.bench.yenc.small, the posting
#       of bench/yenc_posting_inn.sh);
#   (b) 2,000 single-part yEnc files of 8 kB, one article each
#       (tamso.bench.small2k; BENCH_SMALL_ENCODING=uu: uuencoded, in
#       tamso.bench.small2k.uu).
# Each on an idle disk, then with a writer beside it: dd of 256 MB with
# conv=fsync in a loop on the file system of the output directories, started
# before the runs and stopped after them. Then the flushes of one pass of each
# program per workload (strace -f -c), and tamso-decode of both builds against
# sharutils uudecode on one 10 MB uuencoded article (whole processes; the
# decoded file reaching the disk is part of tamso-decode's time).
# Prints per program the median, min and max wall time, and the ratios run by
# run. Every run starts in a fresh directory after a sync, and its files are
# checked against the posted bytes.
#
# tamso-run reads from 127.0.0.1:119. NZBGet sends no MODE READER, which innd
# there wants before ARTICLE, so it reads from the same INN's nnrpd on port
# 11119 with that reader's login (see scripts/inn-start.sh). NZBGet waits
# about 40 ms for every article from this server, so it runs on the 2,000
# small files (about 2 minutes a run) only with --nzbget-small. It cannot end
# by itself after a download: its time runs from its start until all files are
# in its destination directory (watched every 5 ms); it is then stopped,
# untimed. tamso-run's time is the whole process.
#
# Usage: flock /tmp/tamso-inn.lock bench/door_inn.sh [BUILD_DIR [REF_BUILD_DIR]] [-- OPTION ...]
#   BUILD_DIR      default: build/test of the tree this script lives in
#   REF_BUILD_DIR  default: none (tamso-run of BUILD_DIR and NZBGet only)
#   OPTIONS        --runs N (3), --warmup N (1), --decode-runs N (9),
#                  --workloads ab|a|b, --disks idle,writer|idle|writer,
#                  --no-nzbget, --nzbget-small, --no-strace, --no-decode,
#                  --limit SECONDS (300, one run), --tmp DIR (TMPDIR or
#                  /tmp: the output directories and the writer's file), --keep
# Needs root (INN), python3, nzbget, strace, sharutils (apt-get install -y
# nzbget strace sharutils). INN is started with scripts/inn-start.sh
# STATE_DIR (BENCH_INN_STATE, default BUILD_DIR/inn-bench); the workloads
# are posted once (a second run finds them there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
build=$(cd "${args[0]:-$root/build/test}" && pwd)
ref=""
[ -n "${args[1]:-}" ] && ref=$(cd "${args[1]}" && pwd)
state=${BENCH_INN_STATE:-$build/inn-bench}
encoding=${BENCH_SMALL_ENCODING:-yenc}
small_group=tamso.bench.small2k
[ "$encoding" = uu ] && small_group=tamso.bench.small2k.uu

for tool in nzbget strace uudecode python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install -y nzbget strace sharutils)" >&2; exit 1; }
done

"$root/scripts/inn-start.sh" "$state" >&2
news=/usr/lib/news/bin
grep -q "^$small_group " "$(runuser -u news -- $news/innconfval pathdb)/active" ||
  runuser -u news -- $news/ctlinnd -t 30 newgroup "$small_group" y >&2

sha=$(mktemp)
trap 'rm -f "$sha"' EXIT
python3 "$root/bench/yenc_posting_inn.py" y64m.bin $((64 << 20)) $(((64 << 20) / 88 + 1)) \
  tamso.bench.yenc.small "$sha"
python3 "$root/bench/door_inn.py" post-small "$small_group" "$encoding" 2000 8192

ref_args=()
[ -n "$ref" ] && ref_args=(--ref "$ref")
python3 "$root/bench/door_inn.py" run --build "$build" "${ref_args[@]}" --big-sha "$sha" \
  --small-group "$small_group" --small-encoding "$encoding" "$@"

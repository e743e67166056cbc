#!/usr/bin/env bash
# yEnc decoding in process, side by side with the npm package yencode's
# decodeTo on the same encoded data: yencode encodes 64 MB of random bytes
# (lines of 128), times its decodeTo, and the same file is then decoded by
# BM_YencDecode. Usage: bench/yenc_vs_yencode.sh BUILD_DIR (default build/dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
work="$build/yencode-bench"
mkdir -p "$work"
if [ ! -d "$work/node_modules/yencode" ]; then
  nodedir=()
  [ -f /usr/include/node/node.h ] && nodedir=(--nodedir=/usr)
  (cd "$work" && npm install --no-save --no-audit --no-fund "${nodedir[@]}" yencode@1.2.4 >&2)
fi
cd "$work"
node - <<'JS'
'use strict';
const y = require('yencode');
const fs = require('fs');
const crypto = require('crypto');
const raw = crypto.randomBytes(64 << 20);
const enc = y.encode(raw, 128);
fs.writeFileSync('lines.yenc', Buffer.concat([enc, Buffer.from('\r\n')]));
const out = Buffer.alloc(enc.length);
let n = y.decodeTo(enc, out, false);
if (n !== raw.length || !raw.equals(out.subarray(0, n))) throw new Error('yencode decoded wrong');
const runs = 10;
let best = Infinity;
for (let i = 0; i < runs; i++) {
  const t = process.hrtime.bigint();
  n = y.decodeTo(enc, out, false);
  y.crc32(out.subarray(0, n));
  best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
}
console.log('yencode decodeTo + crc32: ' + (enc.length / best / 1e9).toFixed(2) + ' GB/s of encoded input (best of ' + runs + ')');
JS
TAMSO_YENC_INPUT="$work/lines.yenc" "$build/bench/bench_decode_speed" --benchmark_filter='BM_YencDecode$'

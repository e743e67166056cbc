#!/usr/bin/env bash
# yEnc decoding in process, side by side with the npm package yencode's
# decodeTo on the same encoded data: yencode encodes 64 MB of random bytes
# (lines of 128), times its decodeTo plus its crc32, and the same file is then
# decoded by BM_YencDecode (decoding plus CRC). Both figures are the best
# wall time of 10 runs; the last line is their ratio.
# Usage: bench/yenc_vs_yencode.sh BUILD_DIR (default build/dev).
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
fs.writeFileSync('yencode.gbs', String(enc.length / best / 1e9));
JS
TAMSO_YENC_INPUT="$work/lines.yenc" "$build/bench/bench_decode_speed" --benchmark_filter='BM_YencDecode$' \
  --benchmark_repetitions=10 --benchmark_format=json > tamso.json
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
runs = [b for b in json.load(open(os.path.join(work, 'tamso.json')))['benchmarks'] if b.get('run_type') == 'iteration']
scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}
best = min(b['real_time'] * scale[b['time_unit']] for b in runs)
size = os.path.getsize(os.path.join(work, 'lines.yenc'))
tamso = size / best / 1e9
other = float(open(os.path.join(work, 'yencode.gbs')).read())
print('tamso decode + CRC (%s): %.2f GB/s of encoded input (best of %d)' % (runs[0].get('label', ''), tamso, len(runs)))
print('tamso / yencode: %.2f' % (tamso / other))
PY

#!/usr/bin/env bash
# Regenerates the yEnc fixtures here with the npm package yencode (built
# from source by node-gyp; nodejs and npm come from scripts/deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nodedir=()
[ -f /usr/include/node/node.h ] && nodedir=(--nodedir=/usr)
(cd "$tmp" && npm install --no-save --no-audit --no-fund "${nodedir[@]}" yencode@1.2.4 >&2)
cd "$here" && NODE_PATH="$tmp/node_modules" node make-fixtures.js

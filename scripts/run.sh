#!/usr/bin/env bash
# Installs what is missing, builds Tamso and starts it as the user who runs
# this script; an ordinary user installs packages through sudo (deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSO_TESTS=OFF -DTAMSO_BENCH=OFF
cmake --build build/run -j "$(nproc)"
cd build/run/shell
exec ./tamso "$@"

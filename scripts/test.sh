#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer,
# then builds the fuzz targets and runs each for about 15 s over its corpus;
# a crash fails the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSO_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSO_WERROR=ON \
  -DTAMSO_SANITIZE=ON -DTAMSO_BENCH=OFF
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSO_WERROR=ON -DTAMSO_FUZZ=ON -DTAMSO_UI=OFF -DTAMSO_TESTS=OFF -DTAMSO_BENCH=OFF
cmake --build build/fuzz -j "$jobs"

# New inputs go to a scratch directory; the kept corpus is only read.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for fuzzer in build/fuzz/tests/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  mkdir -p "$scratch/$name"
  corpus=()
  [ -d "tests/fuzz/corpus/$name" ] && corpus+=("tests/fuzz/corpus/$name")
  echo "fuzzing $name for 15 s"
  "$fuzzer" -max_total_time=15 -max_len=8192 -artifact_prefix=build/fuzz/ \
    "$scratch/$name" "${corpus[@]}" >"$scratch/$name.log" 2>&1 || {
    tail -n 40 "$scratch/$name.log"
    echo "fuzz_$name failed; the input that failed is kept in build/fuzz/" >&2
    exit 1
  }
done

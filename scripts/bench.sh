#!/usr/bin/env bash
# Builds the release build and runs the benchmarks (not part of the test command).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --bench
cmake --preset release
cmake --build build/release -j "$(nproc)"
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done

#!/usr/bin/env bash
# Builds the release build and runs the benchmarks (not part of the test command).
# Every bench/bench_NAME.cpp is one benchmark program, built into bench/ or,
# for those that load the program's files beside themselves, into bin/; the
# helper programs some benchmarks start are not benchmarks and are not run.
# Arguments go to every benchmark (for example --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --bench
cmake --preset release
cmake --build build/release -j "$(nproc)"
status=0
for src in bench/bench_*.cpp; do
  name=$(basename "$src" .cpp)
  b=
  for dir in build/release/bench build/release/bin; do
    [ -x "$dir/$name" ] && b=$dir/$name && break
  done
  if [ -z "$b" ]; then
    echo "== $name: not built" >&2
    status=1
    continue
  fi
  echo "== $b"
  "$b" "$@" || status=1
done
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
./scripts/deps.sh --fuzz
cmake --preset fuzz
cmake --build build/fuzz -j "$(nproc)"
status=0
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
  echo "== $name for ${secs}s"
  "$f" -max_total_time="$secs" -print_final_stats=1 "$corpus" "${seeds[@]}" || status=1
done
exit $status

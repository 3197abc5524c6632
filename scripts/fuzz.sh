#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name ...]
# Corpora and crash files go to FUZZ_DIR (default: a folder under /tmp), never
# into the repository. A target's extra libFuzzer flags may stand in
# fuzz/<target>.options (one flag a line); max_len defaults to 65536, enough
# for the largest valid input of every target.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
./scripts/deps.sh --fuzz
cmake --preset fuzz
cmake --build build/fuzz -j "${JOBS:-$(nproc)}"
out=${FUZZ_DIR:-${TMPDIR:-/tmp}/camvale-fuzz}
status=0
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  corpus=$out/corpus/$name
  artifacts=$out/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
  flags=(-max_len=65536)
  if [ -f "fuzz/$name.options" ]; then
    while read -r flag; do [ -n "$flag" ] && flags+=("$flag"); done < "fuzz/$name.options"
  fi
  echo "== $name for ${secs}s (crash files in $artifacts)"
  "$f" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$artifacts/" "${flags[@]}" \
    "$corpus" "${seeds[@]}" || status=1
done
exit $status

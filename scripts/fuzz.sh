#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name ...]
#        scripts/fuzz.sh --smoke [seconds per target, default 15]
# The long form runs the targets one after another and keeps their corpora.
# --smoke (CI, after the test suites) runs every target on its stored seeds
# only, several at a time (FUZZ_JOBS, default the core count), prints one
# line per target and a closing "N passed, N failed" line, and fails when
# any target failed; its corpora and crash files go to a temporary folder
# that is removed unless a target failed.
# Corpora and crash files go to FUZZ_DIR (default: a folder under /tmp), never
# into the repository. A target's extra libFuzzer flags may stand in
# fuzz/<target>.options (one flag a line); max_len defaults to 65536, enough
# for the largest valid input of every target. FUZZ_BUILD names the build
# folder (default build/fuzz, the fuzz preset's).
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
secs=${1:-$([ $smoke = 1 ] && echo 15 || echo 60)}
shift || true
./scripts/deps.sh --fuzz

build=${FUZZ_BUILD:-build/fuzz}
# The compiler cache is the project's own launcher (CMakeLists.txt): it hashes
# paths relative to the checkout and leaves the build folder's path out, so
# a clean clone's fuzz build hits what an earlier clone compiled.
cmake --preset fuzz -B "$build" >/dev/null
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# run_target NAME SECONDS OUT_DIR: one bounded run; the exit status is libFuzzer's.
run_target() {
  local name=$1 secs=$2 out=$3
  local corpus=$out/corpus/$name artifacts=$out/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  local seeds=() flags=(-max_len=65536 -timeout=60)
  [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
  if [ -f "fuzz/$name.options" ]; then
    while read -r flag; do [ -n "$flag" ] && flags+=("$flag"); done < "fuzz/$name.options"
  fi
  # A run that hangs past its time (and libFuzzer's own per-input limit) is ended.
  timeout -k 10 $((secs + 90)) "$FUZZ_BUILD_DIR/fuzz/$name" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${flags[@]}" "$corpus" "${seeds[@]}"
}
export FUZZ_BUILD_DIR=$build

if [ $smoke = 0 ]; then
  out=${FUZZ_DIR:-${TMPDIR:-/tmp}/camvale-fuzz}
  status=0
  for name in "${targets[@]}"; do
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
    echo "== $name for ${secs}s (crash files in $out/artifacts/$name)"
    run_target "$name" "$secs" "$out" || status=1
  done
  exit $status
fi

# Smoke: the targets side by side, each one's output in its own log.
out=${FUZZ_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/camvale-fuzz-smoke.XXXXXX")}
mkdir -p "$out/logs"
export -f run_target
smoke_one() {
  local name=$1 secs=$2 out=$3 start=$SECONDS
  if run_target "$name" "$secs" "$out" >"$out/logs/$name.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log" | tail -n 1)
    echo "PASS $name (${runs:-?} runs, $((SECONDS - start))s)"
    touch "$out/logs/$name.pass"
  else
    echo "FAIL $name (log $out/logs/$name.log, crash files in $out/artifacts/$name)"
  fi
}
export -f smoke_one
started=$SECONDS
printf '%s\n' "${targets[@]}" |
  xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'smoke_one "$1" "$2" "$3"' _ {} "$secs" "$out"
passed=0
failed=0
for name in "${targets[@]}"; do
  if [ -f "$out/logs/$name.pass" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "---- $name: end of its log"
    tail -n 40 "$out/logs/$name.log" || true
  fi
done
echo "fuzz smoke: ${#targets[@]} targets for ${secs}s each in $((SECONDS - started))s"
[ "$failed" -eq 0 ] && [ -z "${FUZZ_DIR:-}" ] && rm -rf "$out"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

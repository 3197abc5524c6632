#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs every test.
# JOBS=N limits the parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/check_layers.sh
jobs=${JOBS:-$(nproc)}

# Window tests need an X server: start a private Xvfb when none is given. It
# must not reset when its last client leaves (a reset drops and refuses the
# connections of tests starting at that moment), and it takes more clients
# than its default, as window tests run side by side. It stays bare (no
# window manager): the tests that run windows as a desktop does start a
# private Xvfb of their own with openbox (from deps.d) on it, one per test
# case, so windows of tests running side by side never take each other's
# keyboard.
xvfb_pid=
test_tmp=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$test_tmp" ] && rm -rf "$test_tmp"
  true
}
trap cleanup EXIT

# The tests' temporary folders (their programs' databases and logs) go to a
# memory file system where the machine has one: the suites run many programs
# side by side, each syncing its databases to disk, and on a shared disk those
# syncs took seconds, holding up the engine threads that wait for them.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  test_tmp=$(mktemp -d /dev/shm/camvale-tests.XXXXXX)
  export TMPDIR=$test_tmp
fi
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  dispfile=$(mktemp)
  Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset -maxclients 1024 9>"$dispfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$dispfile" ] && break; sleep 0.1; done
  [ -s "$dispfile" ] && export DISPLAY=":$(head -n1 "$dispfile")"
  rm -f "$dispfile"
  # Its one pointer goes to its corner, away from the windows the tests open
  # in its middle: inside them it would send them real moves (as a window
  # above goes, for one) among the events a test gives.
  [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null && xdotool mousemove 1919 1079 || true
fi

# No test reaches the user's session bus or the machine's system bus, and
# none starts one through the display: tests that need a bus run a private one
# and name it themselves.
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/camvale-tests-have-no-session-bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/camvale-tests-have-no-system-bus"

# The tests run in a network namespace of their own that holds only the
# loopback interface, when the machine allows one (as root, or through a user
# namespace): a test that tries to leave the machine then fails instead of
# sending anything. The builds run in the machine's own network.
netns=()
if [ "$(id -u)" -eq 0 ] && unshare -n -- sh -c 'ip link set lo up' 2>/dev/null; then
  netns=(unshare -n --)
elif unshare -rn -- sh -c 'ip link set lo up' 2>/dev/null; then
  netns=(unshare -rn --)
fi
if [ ${#netns[@]} -gt 0 ]; then
  echo "tests run in a private network namespace (loopback only)"
else
  echo "no private network namespace could be made: the tests run in the machine's own network"
fi
run_tests() {
  if [ ${#netns[@]} -gt 0 ]; then
    "${netns[@]}" sh -c 'ip link set lo up && exec "$@"' run-tests "$@"
  else
    "$@"
  fi
}

# The sanitizer suite (AddressSanitizer + UBSan), then the ThreadSanitizer
# suite; SUITES="asan" (or "tsan") runs one of them. Every suite runs whatever
# the one before gave; the exit status is non-zero when one failed.
# The suites build with warnings as errors (CAMVALE_WERROR).
suites=${SUITES:-asan tsan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
results=()
failed=0
for suite in $suites; do
  echo "== $suite suite"
  if ! cmake --preset "$suite" -DCAMVALE_WERROR=ON || ! cmake --build "build/$suite" -j "$jobs"; then
    results+=("$suite suite: FAILED (build)")
    failed=1
  elif ! run_tests ctest --test-dir "build/$suite" --output-on-failure -j "$jobs" --timeout 180; then
    results+=("$suite suite: FAILED (tests)")
    # The failed cases are named again here, after the suite's long log, with
    # the end of what each printed, and each is run once more on its own:
    # whether it fails again tells a fault from a case that depends on the
    # moment. The suite has failed either way.
    tmpdir="build/$suite/Testing/Temporary"
    if [ -s "$tmpdir/LastTestsFailed.log" ]; then
      cp "$tmpdir/LastTestsFailed.log" "build/$suite/failed-cases.txt"
      cp "$tmpdir/LastTest.log" "build/$suite/failed-run.log"
      while IFS= read -r line; do
        name=${line#*:}
        results+=("  failed: $name, the end of its output:")
        while IFS= read -r out; do results+=("    $out"); done < <(
          awk -v t="$name" '$0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); on = ($0 == t); next }
            on && /^<end of output>/ { on = 0 } on' "build/$suite/failed-run.log" |
            grep -v '^[[:space:]]*$' | tail -n 20)
        pattern="^$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$"
        if run_tests ctest --test-dir "build/$suite" --timeout 180 -R "$pattern" >/dev/null 2>&1; then
          results+=("    (it passed when run again alone)")
        else
          results+=("    (it failed again when run alone)")
        fi
      done < "build/$suite/failed-cases.txt"
    fi
    failed=1
  else
    results+=("$suite suite: passed")
  fi
done
echo "== results"
for r in "${results[@]}"; do echo "$r"; done
# CI prints these again at the very end of its log.
[ -n "${CAMVALE_RESULTS_FILE:-}" ] && printf '%s\n' "${results[@]}" >"$CAMVALE_RESULTS_FILE"
exit "$failed"

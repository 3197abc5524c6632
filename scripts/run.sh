#!/usr/bin/env bash
# Builds the program and runs it against the loopback service with demo accounts.
#
#   ./scripts/run.sh           one program; sign in with a demo account shown below
#   ./scripts/run.sh --pair    two programs, signed in as two demo buddies, side by
#                              side: alice keeps to the left half of the screen,
#                              bob to the right (camvale --screen-half)
#   ./scripts/run.sh --check   (CI) headless: signs in the first demo account,
#                              checks that the main window appeared, exits 0 or 1
#   ./scripts/run.sh --sound-env  prints the sound server's address the programs
#                              get (NAME=VALUE lines; none: no server found)
#   --fresh (with the above)   starts from a new demo home: the old one is removed
#
# Installs missing Debian packages (scripts/deps.sh), builds the release preset,
# writes the demo accounts to a temporary folder, starts tools/localsvc with them
# and the program pointed at it (CAMVALE_SERVER). The install root and each
# program's home last in the demo home, ${XDG_CACHE_HOME:-~/.cache}/camvale-demo:
# every demo user has HOME and the XDG folders (state included, so the program's
# log stays there) of its own, and what it saved ("Remember", auto sign-in, the
# autostart entry) is there at the next run. --check always runs in a new home.
# The desktop's sound server stays theirs: PULSE_SERVER and PIPEWIRE_RUNTIME_DIR
# point at the sockets in the user's own runtime folder (PulseAudio's or
# PipeWire's pulse/native, PipeWire's pipewire-0), so calls and the ring play
# where the desktop plays.
# Everything started here is stopped on exit. JOBS=N limits the build's jobs.
# The programs see the media engine's synthetic camera (CAMVALE_VELMO_TEST,
# default "cameras=1"; set it empty for the real devices).
set -euo pipefail

mode=run
fresh=0
for arg in "$@"; do
  case "$arg" in
    --pair) mode=pair ;;
    --check) mode=check ;;
    --sound-env) mode=sound-env ;;
    --fresh) fresh=1 ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) echo "usage: $0 [--pair|--check|--sound-env] [--fresh]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The desktop's sound server, found where the user's session keeps it.
sound_env=()
user_run=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
if [ -z "${PULSE_SERVER:-}" ] && [ -S "${PULSE_RUNTIME_PATH:-$user_run/pulse}/native" ]; then
  sound_env+=("PULSE_SERVER=unix:${PULSE_RUNTIME_PATH:-$user_run/pulse}/native")
fi
[ -n "${PULSE_SERVER:-}" ] && sound_env+=("PULSE_SERVER=$PULSE_SERVER")
# The cookie goes with a server: the programs' own homes have none.
if [ ${#sound_env[@]} -gt 0 ] && [ -f "${PULSE_COOKIE:-$HOME/.config/pulse/cookie}" ]; then
  sound_env+=("PULSE_COOKIE=${PULSE_COOKIE:-$HOME/.config/pulse/cookie}")
fi
if [ -S "${PIPEWIRE_RUNTIME_DIR:-$user_run}/pipewire-0" ]; then
  sound_env+=("PIPEWIRE_RUNTIME_DIR=${PIPEWIRE_RUNTIME_DIR:-$user_run}")
fi

if [ "$mode" = sound-env ]; then
  [ ${#sound_env[@]} -eq 0 ] || printf '%s\n' "${sound_env[@]}"
  exit 0
fi

./scripts/deps.sh
jobs=${JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build build/release -j"$jobs" --target camvale localsvc

work=$(mktemp -d "${TMPDIR:-/tmp}/camvale-run-XXXXXX")
# The demo home outlives the run (--check's is the temporary folder).
demo_home=${XDG_CACHE_HOME:-$HOME/.cache}/camvale-demo
[ "$mode" = check ] && demo_home=$work/demo
[ "$fresh" = 1 ] && rm -rf "$demo_home"
mkdir -p "$demo_home"
pids=()
svc_fd_open=0
cleanup() {
  set +e
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ "$svc_fd_open" = 1 ] && exec 3>&-
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cmake --install build/release --prefix "$demo_home/root" >/dev/null

# ---- demo accounts (tools/localsvc's --accounts format) ----
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
# number password nick extra
demo=(
  "10001|alice-pass|alice|buddies=10002,10003,2147483649,20001,20002,20003 groups=500001,500002"
  "10002|bob-pass|bob|buddies=10001,10003,20001 groups=500001"
  "10003|carol-pass|carol|email=carol@example.org buddies=10001,10002 groups=500002"
  "2147483649|dave-pass|dave|buddies=10001"
)
# Their buddy lists: teams, remarks, profiles and the statuses of the
# buddies that have no account here ("_" is a blank; see tools/localsvc/README.md).
book=(
  "team 10001 1 Friends" "team 10001 2 Family" "team 10001 3 Work"
  "teammates 10001 1 10002,10003" "teammates 10001 2 2147483649,20001" "teammates 10001 3 20002,20003"
  "remark 10001 10002 Bobby" "remark 10001 20003 Boss" "remark 10001 500001 Camvale_fans"
  "team 10002 1 Classmates" "team 10002 2 Others" "teammates 10002 1 10001,10003" "teammates 10002 2 20001"
  "remark 10002 10001 Ali"
  "team 10003 1 Friends" "teammates 10003 1 10001,10002"
  "team 2147483649 1 Friends" "teammates 2147483649 1 10001"
  "profile 10001 face=1 age=29 gender=1 lnick=Calls_after_six_please head=1700000001 city=1"
  "profile 10002 nick=Bob_B. face=2 age=31 gender=0 lnick=On_the_road"
  "profile 10003 face=3 age=27 gender=1 email=carol@example.org"
  "profile 2147483649 face=4 age=40 gender=0"
  "profile 20001 nick=Erin status=10 face=5 age=22 gender=1 lnick=Hello_there head=1700000002"
  "profile 20002 nick=Frank status=20 face=6 age=35 gender=0"
  "profile 20003 nick=Grace status=30 face=7 age=45 gender=1 lnick=In_a_meeting"
  "black 10001 30001"
  "reverse 10001 10002,10003"
)
{
  echo "# Demo accounts of ./scripts/run.sh"
  echo "secret 00112233445566778899aabbccddeeff"
  echo "hello 60"
  for entry in "${demo[@]}"; do
    IFS='|' read -r uin pw nick extra <<<"$entry"
    echo "account $uin $(md5 "$pw") $nick $extra"
  done
  printf '%s\n' "${book[@]}"
} >"$work/accounts.txt"

# ---- the service ----
mkfifo "$work/svc.ctl"
"$root/build/release/tools/localsvc/localsvc" --accounts="$work/accounts.txt" \
  <"$work/svc.ctl" >"$work/svc.out" 2>"$work/svc.err" &
pids+=($!)
exec 3>"$work/svc.ctl"  # keeps the service's input open
svc_fd_open=1
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^ready cs.tcp=\([0-9]*\).*/\1/p' "$work/svc.out")
  [ -n "$port" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "localsvc did not start:" >&2
  cat "$work/svc.err" >&2
  exit 1
fi

# The port the service's ready line gives for NAME (e.g. http.tcp).
ready_port() { sed -n "s/^ready.* $1=\([0-9]*\).*/\1/p" "$work/svc.out"; }

# start_program NAME [ACCOUNT PASSWORD] [ARGS...]: one program as its own user.
start_program() {
  local name=$1 account=$2 password=$3
  shift 3
  local home="$demo_home/$name"
  mkdir -p "$home/run" "$home/data" "$home/config" "$home/cache" "$home/state"
  chmod 700 "$home/run"
  env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" \
    "${sound_env[@]}" CAMVALE_SERVER="127.0.0.1:$port" CAMVALE_VERBOSE=1 \
    CAMVALE_TCPRELAY="127.0.0.1:$(ready_port tcprelay.tcp)" CAMVALE_GROUPFILE="127.0.0.1:$(ready_port groupfile.tcp)" \
    CAMVALE_HTTP="127.0.0.1:$(ready_port http.tcp)" CAMVALE_WEBLOGIN="127.0.0.1:$(ready_port http.tcp)" \
    CAMVALE_VELMO_TEST="${CAMVALE_VELMO_TEST-cameras=1}" \
    CAMVALE_AUTOLOGIN_ACCOUNT="$account" CAMVALE_AUTOLOGIN_PASSWORD="$password" \
    "$demo_home/root/bin/camvale" "$@" 2> >(sed -u "s/^/[$name] /" >&2) &
  pids+=($!)
  last_pid=$!
}

print_accounts() {
  echo
  echo "Demo accounts on the loopback service 127.0.0.1:$port:"
  printf '  %-12s %-12s %-8s %s\n' account password nick more
  for entry in "${demo[@]}"; do
    IFS='|' read -r uin pw nick extra <<<"$entry"
    printf '  %-12s %-12s %-8s %s\n' "$uin" "$pw" "$nick" "$extra"
  done
  echo "  (carol also signs in as carol@example.org)"
  echo "  alice's buddies: teams Friends, Family, Work; Erin (online), Frank (offline) and"
  echo "  Grace (away) have no account here; remarks Bobby and Boss"
  echo
}

# ---- the PNG check of --check: a real image with more than one colour ----
png_not_blank() {
  python3 - "$1" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
if data[:8] != b'\x89PNG\r\n\x1a\n':
    sys.exit("not a PNG")
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h = struct.unpack('>II', body[:8])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
if w < 100 or h < 100:
    sys.exit("image too small: %dx%d" % (w, h))
# Distinct byte values over the rows (filter bytes included): a blank canvas has one or two.
if len(set(raw[::7])) < 8:
    sys.exit("image is blank")
print("screenshot %dx%d, not blank" % (w, h))
EOF
}

case $mode in
  run)
    print_accounts
    echo "Starting the program (close its window to end)."
    start_program user1 "" ""
    wait "$last_pid" || true
    ;;
  pair)
    print_accounts
    echo "Starting alice (10001) and bob (10002), signed in; close both windows to end."
    start_program alice 10001 alice-pass --screen-half=left
    a=$last_pid
    start_program bob 10002 bob-pass --screen-half=right
    b=$last_pid
    wait "$a" || true
    wait "$b" || true
    ;;
  check)
    export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
    unset DISPLAY WAYLAND_DISPLAY
    start_program check 10001 alice-pass --check-screenshot="$work/check.png"
    rc=0
    wait "$last_pid" || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "check failed: the program ended with $rc" >&2
      exit 1
    fi
    if ! png_not_blank "$work/check.png"; then
      echo "check failed: no usable screenshot of the main window" >&2
      exit 1
    fi
    echo "check passed: signed in as 10001 and the main window appeared"
    ;;
esac

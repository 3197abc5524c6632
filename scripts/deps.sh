#!/usr/bin/env bash
# Installs the Debian packages the build needs; apt-get runs only when one is missing.
# iproute2: test.sh brings up the loopback interface of the tests' network namespace with ip.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libsqlite3-dev
  iproute2
)
# Each layer may add its own packages, one a line, in scripts/deps.d/*.txt.
for list in "$(dirname "$0")"/deps.d/*.txt; do
  [ -f "$list" ] || continue
  while read -r p; do
    case "$p" in ''|'#'*) ;; *) packages+=("$p") ;; esac
  done < "$list"
done
if [ "${1:-}" = "--fuzz" ] || [ "${1:-}" = "--bench" ]; then
  packages+=(clang libclang-rt-dev libssl-dev)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Fails when a source folder includes a folder above it. The order is the
# layer list of the top CMakeLists.txt; engine layers may use platform/os only.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t layers < <(sed -n '/^set(CAMVALE_LAYERS/,/)/p' CMakeLists.txt | tr ' ()' '\n\n\n' | grep '/' )
rank() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}
status=0
for i in "${!layers[@]}"; do
  dir=${layers[$i]}
  [ -d "$dir" ] || continue
  while IFS=: read -r file line inc; do
    target=$(echo "$inc" | sed -E 's/.*#include "([^"]+)".*/\1/')
    tdir=$(echo "$target" | cut -d/ -f1-2)
    [ "$tdir" = "$dir" ] && continue
    r=$(rank "$tdir")
    bad=
    if [ "$r" -lt 0 ]; then
      case "$target" in */*) bad="a folder outside the layers" ;; esac
    elif [ "$r" -gt "$i" ]; then
      bad="a layer above"
    elif [[ "$dir" == engine/* && "$tdir" == platform/* && "$tdir" != platform/os ]]; then
      bad="a shell platform layer"
    fi
    if [ -n "$bad" ]; then
      echo "$file:$line: includes $target ($bad)"
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "' "$dir" --include='*.h' --include='*.cpp' --include='*.c' || true)
done
if [ $status -ne 0 ]; then echo "layer check failed"; else echo "layer check: includes run one way"; fi
exit $status

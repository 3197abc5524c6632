#!/usr/bin/env bash
# The layer check, run by the test command; it fails when
#   - a source folder includes a folder above it (the order is the layer list
#     of the top CMakeLists.txt; engine layers may use platform/os only);
#   - a shell folder includes an engine layer other than engine/api and
#     engine/base (the shell reaches the engine through engine/api);
#   - a folder includes a layer its CMakeLists.txt does not link. A layer
#     counts as linked when one of the folder's targets links a target of
#     it, directly or through the PUBLIC links of the targets it links (every
#     camvale_library links PUBLIC, so what a library links is in the link
#     interface of whoever links it). The targets of one folder are taken
#     together;
#   - product code outside engine/api calls a component getter: a function of
#     an engine layer below engine/api that hands out a component or one of
#     its interfaces (`CName* GetName();`, `IName* GetName();`, such a
#     function defined inline, or a class's `static CName* GetInstance();`).
#     The engine object in engine/api builds the components and gives each
#     the interfaces it uses. The calls still to be converted are listed,
#     one "file getter" a line, in scripts/getter_calls_left.txt; a call not
#     listed fails, and so does a listed one that is gone (drop its line).
#     The shell's own way to the mini long connection's proxy,
#     CZRMiniLongCnnProxy::GetInstance (through engine/api's mlcproxy.h), is
#     no such call.
# Run from anywhere; it checks the tree it lies in (scripts/..).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t layers < <(sed -n '/^set(CAMVALE_LAYERS/,/)/p' CMakeLists.txt | tr ' ()' '\n\n\n' | grep '/' )
declare -A rankOf
for i in "${!layers[@]}"; do rankOf[${layers[$i]}]=$i; done

# ---- what each folder links ----
# One pass over the folders' CMakeLists.txt (comments dropped): "T folder name"
# for each target made there, "L folder name" for each word a
# camvale_library(NAME LIBS ...) or target_link_libraries(NAME [PUBLIC|...] ...)
# links.
lists=()
for dir in "${layers[@]}"; do [ -f "$dir/CMakeLists.txt" ] && lists+=("$dir/CMakeLists.txt"); done
declare -A folderOf   # target name -> folder
declare -A linkNames  # folder -> target names its targets link
while read -r kind dir name; do
  if [ "$kind" = T ]; then folderOf[$name]=$dir; else linkNames[$dir]="${linkNames[$dir]:-} $name"; fi
done < <(awk '
  FNR == 1 { dir = FILENAME; sub(/\/CMakeLists\.txt$/, "", dir); dirs[++n] = dir }
  { line = $0; sub(/#.*/, "", line); text[dir] = text[dir] " " line }
  END {
    for (k = 1; k <= n; ++k) {
      d = dirs[k]; t = text[d]; gsub(/[\t\n]/, " ", t)
      while (match(t, /(camvale_library|add_library|add_executable|target_link_libraries)\([^)]*\)/)) {
        call = substr(t, RSTART, RLENGTH); t = substr(t, RSTART + RLENGTH)
        cmd = call; sub(/\(.*/, "", cmd)
        args = call; sub(/^[a-z_]+\(/, "", args); sub(/\)$/, "", args)
        m = split(args, w, / +/); first = 1
        for (j = 1; j <= m; ++j) {
          if (w[j] == "") continue
          if (first) { first = 0; if (cmd != "target_link_libraries") print "T", d, w[j]; continue }
          if (cmd == "add_library" || cmd == "add_executable") break
          if (w[j] ~ /^(LIBS|PUBLIC|PRIVATE|INTERFACE)$/) continue
          print "L", d, w[j]
        }
      }
    }
  }' "${lists[@]}")
declare -A linkDirs  # folder -> the other layer folders it links directly
for dir in "${!linkNames[@]}"; do
  dirs=
  for name in ${linkNames[$dir]}; do
    t=${folderOf[$name]:-}
    [ -n "$t" ] && [ "$t" != "$dir" ] && dirs="$dirs $t"
  done
  linkDirs[$dir]=$dirs
done
# closure=" folder folder ... ": what $1 links, directly or through PUBLIC links.
linked_closure() {
  local todo=${linkDirs[$1]:-} d
  closure=" "
  while [ -n "${todo// /}" ]; do
    read -r d todo <<<"$todo"
    case "$closure" in *" $d "*) continue ;; esac
    closure="$closure$d "
    todo="$todo ${linkDirs[$d]:-}"
  done
}

# ---- the includes ----
status=0
present=()
for dir in "${layers[@]}"; do [ -d "$dir" ] && present+=("$dir"); done
mapfile -t incs < <(grep -rnE '^\s*#\s*include "' "${present[@]}" --include='*.h' --include='*.cpp' --include='*.c' || true)
declare -A closureOf  # folder -> its linked_closure
declare -A unlinked   # "folder layer" -> the first file:line that includes it
unlinkedOrder=()
for entry in "${incs[@]}"; do
  file=${entry%%:*}
  rest=${entry#*:}
  line=${rest%%:*}
  inc=${rest#*:}
  [[ "$file" =~ ^([^/]+/[^/]+)/ ]] || continue
  dir=${BASH_REMATCH[1]}
  i=${rankOf[$dir]}
  [[ "$inc" =~ include[[:space:]]*\"([^\"]+)\" ]] || continue
  target=${BASH_REMATCH[1]}
  if [[ "$target" =~ ^([^/]+/[^/]+)/ ]]; then tdir=${BASH_REMATCH[1]}; else tdir=$target; fi
  [ "$tdir" = "$dir" ] && continue
  r=${rankOf[$tdir]:--1}
  bad=
  if [ "$r" -lt 0 ]; then
    case "$target" in */*) bad="a folder outside the layers" ;; esac
  elif [ "$r" -gt "$i" ]; then
    bad="a layer above"
  elif [[ "$dir" == engine/* && "$tdir" == platform/* && "$tdir" != platform/os ]]; then
    bad="a shell platform layer"
  elif [[ "$dir" == shell/* && "$tdir" == engine/* && "$tdir" != engine/api && "$tdir" != engine/base ]]; then
    bad="an engine layer the shell does not reach: it uses engine/api and engine/base only"
  elif [ -f "$dir/CMakeLists.txt" ]; then
    if [ -z "${closureOf[$dir]:-}" ]; then
      linked_closure "$dir"
      closureOf[$dir]=$closure
    fi
    if [[ "${closureOf[$dir]}" != *" $tdir "* && -z "${unlinked["$dir $tdir"]:-}" ]]; then
      unlinked["$dir $tdir"]="$file:$line"
      unlinkedOrder+=("$dir $tdir")
    fi
  fi
  if [ -n "$bad" ]; then
    echo "$file:$line: includes $target ($bad)"
    status=1
  fi
done
for key in "${unlinkedOrder[@]}"; do
  echo "${unlinked[$key]}: includes ${key#* }, which ${key%% *}/CMakeLists.txt does not link"
  status=1
done

# ---- the component getters ----
engineBelowApi=()
for dir in "${present[@]}"; do [[ "$dir" == engine/* && "$dir" != engine/api ]] && engineBelowApi+=("$dir"); done
mapfile -t getters < <(find "${engineBelowApi[@]}" -name '*.h' -print0 | xargs -0 awk '
  /^(class|struct) [A-Za-z_]+/ { cls = $2; sub(/[^A-Za-z_].*/, "", cls) }
  match($0, /^(inline )?[CI][A-Z][A-Za-z]*\* Get[A-Za-z]+\(\)( *;| *\{)/) {
    n = $0; sub(/\(.*/, "", n); sub(/.* /, "", n); print n; next
  }
  match($0, /^    static [CI][A-Z][A-Za-z]*\* GetInstance\(\);/) { print cls "::GetInstance" }
' | sort -u)
if [ ${#getters[@]} -gt 0 ]; then
  productDirs=()
  for dir in "${present[@]}"; do [ "$dir" != engine/api ] && productDirs+=("$dir"); done
  alt=$(printf '%s|' "${getters[@]}"); alt=${alt%|}
  # "file getter" for each getter a file calls (comments dropped; the
  # getter's own declaration and definition are no calls).
  mapfile -t calls < <(grep -rlE "\b($alt)\(" "${productDirs[@]}" --include='*.h' --include='*.cpp' |
    sort | xargs -r awk -v alt="$alt" '
      BEGIN {
        re = "(^|[^A-Za-z0-9_:]|[A-Za-z_]+::)(" alt ")\\("
        own = "^(inline )?[A-Za-z_:<>]+\\* ([A-Za-z_]+::)?(" alt "|GetInstance)\\(\\)"
      }
      {
        line = $0; sub(/\/\/.*/, "", line)
        if (line ~ own || line ~ /^ *static [A-Za-z_]+\* GetInstance\(\)/) next
        while (match(line, re)) {
          name = substr(line, RSTART, RLENGTH - 1); sub(/^[^A-Za-z_]/, "", name)
          if (name !~ /::GetInstance$/) sub(/.*::/, "", name)
          print FILENAME " " name
          line = substr(line, RSTART + RLENGTH)
        }
      }' | sort -u)
  leftFile=scripts/getter_calls_left.txt
  declare -A left
  if [ -f "$leftFile" ]; then
    while read -r f g; do [ -n "${f:-}" ] && [[ "$f" != \#* ]] && left["$f $g"]=1; done <"$leftFile"
  fi
  declare -A seen
  for c in "${calls[@]}"; do
    [[ "$c" == shell/*" CZRMiniLongCnnProxy::GetInstance" ]] && continue
    seen[$c]=1
    if [ -z "${left[$c]:-}" ]; then
      echo "${c% *}: calls ${c#* }, a component getter (take the component from the engine object or the interface it is given)"
      status=1
    fi
  done
  for k in "${!left[@]}"; do
    if [ -z "${seen[$k]:-}" ]; then
      echo "$leftFile: ${k% *} no longer calls ${k#* } (drop the line)"
      status=1
    fi
  done
fi

if [ $status -ne 0 ]; then echo "layer check failed"; else echo "layer check: includes run one way"; fi
exit $status

#!/usr/bin/env bash
# Checks that the gateway's layers tell on stderr only through
# platform/tell (one line in one write, the limited form for repeats):
# prints each line that writes to stderr another way and exits 1 when
# there is one. Comments and string literals are not looked at; sim/,
# bench/, tests/ and fuzz/ are no layers and may print as they like. The
# argument is the tree to look at, the checkout by default.
# scripts/check-layers.sh runs it.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
layers="platform xml net http report mqtt delivery measurement receiver status app"
# The one routine that writes there, and the catalogue's diagnostics,
# which go to a sink its caller names (a memory file in the tests and the
# fuzz target) and which the gateway names stderr for once.
allowed=(
  "platform/tell.cpp:"
  "measurement/deviceCatalogue.cpp:    return loadCatalogue(path, stdout, stderr);"
)
pattern='\bstderr\b|std::(cerr|clog)\b|\bperror[[:space:]]*\(|STDERR_FILENO|\b(write|dprintf)[[:space:]]*\([[:space:]]*2[[:space:]]*,'
wrong=0
for layer in $layers; do
  [ -d "$layer" ] || continue
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    text="${rest#*:}"
    # Words in a string or a comment are no call.
    code="$(sed -E 's/"([^"\\]|\\.)*"/""/g; s#//.*$##' <<<"$text")"
    grep -qE "$pattern" <<<"$code" || continue
    ok=0
    for a in "${allowed[@]}"; do
      case "$file:$text" in "$a"*) ok=1 ;; esac
    done
    [ $ok = 1 ] && continue
    echo "$file:${rest%%:*}: writes to stderr past platform/tell.h (use tell or tell_limited)"
    wrong=1
  done < <(grep -rnHE "$pattern" --include='*.h' --include='*.cpp' --include='*.c' "$layer" || true)
done
exit $wrong

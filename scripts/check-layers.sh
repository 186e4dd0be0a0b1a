#!/usr/bin/env bash
# Checks that every include between the layer folders runs downward: each
# layer may include only the layers listed for it. Prints each wrong-way
# include and exits 1 when there is one, or when a layer writes to stderr
# past platform/tell (scripts/check-tell.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A may=(
  [platform]=""
  [xml]="platform"
  [net]="platform"
  [http]="net platform"
  [report]="http platform"
  [mqtt]="report http net platform"
  [delivery]="mqtt report http net platform"
  [measurement]="xml report platform"
  [receiver]="measurement platform"
  [status]="receiver measurement delivery report http net platform"
  [app]="status receiver measurement delivery mqtt report http net xml platform"
)
wrong=0
for layer in "${!may[@]}"; do
  [ -d "$layer" ] || continue
  while IFS=: read -r file target; do
    [ "$target" = "$layer" ] && continue
    [ -n "${may[$target]+set}" ] || continue  # not a layer folder (a generated header)
    case " ${may[$layer]} " in
      *" $target "*) ;;
      *) echo "$file includes $target/, which $layer/ may not use"; wrong=1 ;;
    esac
  done < <(grep -rHoE '^#include "[a-z_]+/' --include='*.h' --include='*.cpp' "$layer" |
             sed -E 's/#include "([a-z_]+)\//\1/')
done
scripts/check-tell.sh || wrong=1
exit $wrong

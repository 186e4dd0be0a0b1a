#!/usr/bin/env bash
# Runs CI as CI runs it, several times side by side, each in a fresh clone
# pinned to a pair of cores of its own, and prints one row per run for the
# table of repeated runs in BENCHMARKS.md.
#
#   scripts/ci-repeat.sh [--runs N] [--first-core C] [--load] [--out DIR] [REPO [COMMIT]]
#
#   --runs N        runs side by side (default 5), on cores C,C+1  C+2,C+3 ...
#   --first-core C  the first core of the first pair (default 0)
#   --load          four busy loops on each pair as well (twice its cores),
#                   started here and ended here by pid
#   --out DIR       clones and logs (default /tmp/ci-repeat)
#   REPO, COMMIT    what to clone (default this repository, its HEAD)
#
# Each run is `bash .ci/run` with a clean environment (`env -i`), CI=true
# and no standard input, as the CI machine starts it.
set -euo pipefail

runs=5
first=0
load=0
out=/tmp/ci-repeat
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --first-core) first=$2; shift 2 ;;
    --load) load=1; shift ;;
    --out) out=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
repo=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
commit=${2:-$(git -C "$repo" rev-parse HEAD)}
online=$(getconf _NPROCESSORS_ONLN)
if [ $((first + 2 * runs)) -gt "$online" ]; then
    echo "$runs pairs from core $first need $((first + 2 * runs)) processors; this machine has $online" >&2
    exit 2
fi

mkdir -p "$out"
busy=()
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${busy[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    busy=()
}
trap stop_busy EXIT

pids=()
for ((i = 0; i < runs; i++)); do
    a=$((first + 2 * i))
    cores="$a,$((a + 1))"
    dir="$out/run-$a"
    rm -rf "$dir"
    git clone -q "$repo" "$dir"
    git -C "$dir" checkout -q "$commit"
    if [ "$load" = 1 ]; then
        for _ in 1 2 3 4; do
            taskset -c "$cores" sh -c 'while :; do :; done' &
            busy+=($!)
        done
    fi
    (
        start=$(date +%s)
        rc=0
        cd "$dir"
        taskset -c "$cores" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME="$HOME" CI=true bash .ci/run </dev/null >"$dir.log" 2>&1 || rc=$?
        echo "$rc $(($(date +%s) - start))" >"$dir.result"
    ) &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || true
done
stop_busy

short=$(git -C "$repo" rev-parse --short "$commit")
echo "| cores | commit | result | whole run | builds | plain suite | ASan + UBSan suite | wait bounds | failed |"
echo "|---|---|---|---:|---:|---:|---:|---|---|"
for ((i = 0; i < runs; i++)); do
    a=$((first + 2 * i))
    dir="$out/run-$a"
    read -r rc secs <"$dir.result"
    mapfile -t suites < <(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/\1/p' "$dir.log")
    builds=$(sed -n 's/^== built in \([0-9]*\) s$/\1/p' "$dir.log" | paste -sd+ | sed 's/+/ + /g')
    scale=$(sed -n 's/.*wait bounds x \([0-9]*\)$/\1/p' "$dir.log" | tr '\n' ' ')
    failed=$(grep -E '^\s+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted)\)' "$dir.log" |
        sed 's/^[[:space:]]*[0-9]* - //' | tr '\n' ' ' || true)
    result=green
    [ "$rc" = 0 ] || result="red (exit $rc)"
    printf '| %s | %s | %s | %s s | %s s | %s s | %s s | x %s| %s |\n' "$a,$((a + 1))" "$short" "$result" \
        "$secs" "${builds:-?}" "${suites[0]:-?}" "${suites[1]:-?}" "$scale" "${failed:--}"
done

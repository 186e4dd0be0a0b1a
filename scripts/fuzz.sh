#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan and fuzzes each
# for a chosen time, growing its corpus in fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target...]
#
# With no target named, every fuzz/fuzz_*.cpp is run, all at once (one
# process per target). New inputs collect in build/fuzz/corpus/<name>/;
# afterwards those that reach new code are merged into the committed corpus
# fuzz/corpus/<name>/ (set MERGE=0 to skip). Findings (crash-*, leak-*,
# timeout-*) are written to build/fuzz/findings/<name>/; logs with
# executions and coverage to build/fuzz/logs/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n#fuzz_}")
  done
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRIX_FUZZ=ON -DTAVRIX_SANITIZE=ON -DTAVRIX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/findings/$t" "$build/corpus/$t" "fuzz/corpus/$t"
  ( cd "$build/findings/$t" &&
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "../../fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      "../../corpus/$t" "../../../../fuzz/corpus/$t" >"../../logs/$t.log" 2>&1 ) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: FINDING, see $build/logs/${targets[$i]}.log"
    status=1
  fi
done
if [ "${MERGE:-1}" = 1 ]; then
  for t in "${targets[@]}"; do
    "$build/fuzz/fuzz_$t" -merge=1 "fuzz/corpus/$t" "$build/corpus/$t" \
      >"$build/logs/$t.merge.log" 2>&1 || echo "fuzz_$t: merge failed"
  done
fi
for t in "${targets[@]}"; do
  line=$(grep -E "^#[0-9]+.*(DONE|pulse|NEW|REDUCE)" "$build/logs/$t.log" | tail -1 || true)
  echo "fuzz_$t: $line"
done
exit $status

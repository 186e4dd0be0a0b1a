#!/usr/bin/env bash
# Runs every benchmark: the microbenchmarks, the end-to-end throughput of
# the gateway against the floor of one TCP connection per reading, the peak
# resident set over 10,000 readings and the CPU time of idle polling.
# Installs what is missing first. Figures go to standard output and to
# build/bench-results.txt.
#
#   scripts/bench.sh                     everything (about 10 minutes)
#   READINGS=10000 ROUNDS=5 IDLE_SECONDS=300 scripts/bench.sh
#   BASELINE=/path/to/other/tavrix_http scripts/bench.sh   also rounds of that binary
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

READINGS=${READINGS:-10000}
ROUNDS=${ROUNDS:-5}
IDLE_SECONDS=${IDLE_SECONDS:-300}
build=build/release
out=build/bench-results.txt

# A plain Release build: no sanitizers, no tests.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIX_SANITIZE=OFF -DTAVRIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavrix_http tavrix_sim tavrix_probe micro_bench e2e_bench >/dev/null

sim=$build/sim/tavrix_sim
gw=$build/tavrix_http
e2e=$build/bench/e2e_bench

{
  echo "== machine"
  lscpu | grep -E '^Model name|^CPU\(s\)' | sed 's/  */ /g'
  echo "kernel $(uname -r)"
  date -u +"run %Y-%m-%dT%H:%M:%SZ"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

  echo "== microbenchmarks (medians of 5 repetitions)"
  "$build/bench/micro_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true 2>/dev/null | grep -E '_median'

  echo "== end-to-end throughput: $READINGS readings, $ROUNDS interleaved rounds"
  "$e2e" throughput --sim "$sim" --gateway "$gw" --probe "$build/sim/tavrix_probe" \
      --readings "$READINGS" --rounds "$ROUNDS"
  if [ -n "${BASELINE:-}" ]; then
    echo "== the same for $BASELINE"
    "$e2e" throughput --sim "$sim" --gateway "$BASELINE" --readings "$READINGS" --rounds "$ROUNDS"
  fi

  echo "== peak resident set over $READINGS readings (median of 3)"
  "$e2e" rss --sim "$sim" --gateway "$gw" --readings "$READINGS" --rounds 3

  echo "== idle CPU over $IDLE_SECONDS s, emulated receiver without nodes, no receiver in the testbed, gateway alone"
  "$e2e" idle --sim "$sim" --gateway "$gw" --seconds "$IDLE_SECONDS"
} 2>&1 | tee "$out"
echo "figures saved in $out"

#!/usr/bin/env bash
# Runs every benchmark in one go: the microbenchmarks; the gateway against
# the floor of one TCP connection per reading, with the receiver stand-in
# answering from memory, and where its CPU goes (callgrind, strace); the
# scripts a user would run instead; the real
# gateway inside the USB testbed; the growth with the catalogue and the
# records per reply; the peak resident set; the CPU time of idle
# polling; and the loop's longest hold under every fault. Installs what
# is missing first. Figures go to standard output and to
# build/bench-results.txt.
#
#   scripts/bench.sh                         everything (about 35 minutes)
#   READINGS=10000 ROUNDS=5 IDLE_SECONDS=300 scripts/bench.sh      the defaults
#   BASELINE=/path/to/older/tavrix_http scripts/bench.sh   adds its idle figure
#   OLD_STANDIN=/path/to/older/tavrix_http_standin scripts/bench.sh
#                                            adds it beside this one's in the outputs figures
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# What the user scripts and the footprint figure need besides the build.
bench_packages=(python3-requests python3-paho-mqtt python3-influxdb curl time strace bc)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  log=$(mktemp)
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
         $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    echo "installing failed; the package manager's output is in $log" >&2
    exit 1
  fi
  rm -f "$log"
fi

READINGS=${READINGS:-10000}
ROUNDS=${ROUNDS:-5}
SCRIPT_READINGS=${SCRIPT_READINGS:-2000}
CURL_READINGS=${CURL_READINGS:-500}
GROWTH_ROUNDS=${GROWTH_ROUNDS:-3}
PROFILE_READINGS=${PROFILE_READINGS:-2000}
HTTPS_READINGS=${HTTPS_READINGS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-300}
SPOOL_READINGS=${SPOOL_READINGS:-100000}
SPOOL_ROUNDS=${SPOOL_ROUNDS:-3}
LOOPGAP_SECONDS=${LOOPGAP_SECONDS:-12}
INFLUX_READINGS=${INFLUX_READINGS:-50000}
build=build/release
out=build/bench-results.txt

# A plain Release build without sanitizers; the end-to-end benchmark uses
# the test kit, so the tests are configured (only these targets are built).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIX_SANITIZE=OFF -DTAVRIX_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" \
  --target tavrix_http tavrix_sim websink micro_bench e2e_bench tavrix_http_standin >/dev/null

e2e=$build/bench/e2e_bench
programs=(--standin "$build/bench/tavrix_http_standin" --gateway "$build/tavrix_http"
          --sim "$build/sim/tavrix_sim")

{
  echo "== machine"
  lscpu | grep -E '^Model name|^CPU\(s\)' | sed 's/  */ /g'
  echo "kernel $(uname -r)"
  date -u +"run %Y-%m-%dT%H:%M:%SZ"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

  echo "== microbenchmarks (medians of 5 repetitions)"
  "$build/bench/micro_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true 2>/dev/null | grep -E '_median'

  echo "== throughput: $READINGS readings, $ROUNDS interleaved rounds (scripts: $SCRIPT_READINGS, curl loop: $CURL_READINGS)"
  "$e2e" throughput "${programs[@]}" --scripts bench --readings "$READINGS" \
      --script-readings "$SCRIPT_READINGS" --curl-readings "$CURL_READINGS" --rounds "$ROUNDS"

  echo "== profile: instructions and system calls per reading, $PROFILE_READINGS readings"
  "$e2e" profile "${programs[@]}" --readings "$PROFILE_READINGS"

  echo "== growth: $READINGS readings, $GROWTH_ROUNDS interleaved rounds"
  "$e2e" growth "${programs[@]}" --readings "$READINGS" --rounds "$GROWTH_ROUNDS"

  echo "== https: $HTTPS_READINGS readings to nginx with TLS, $ROUNDS rounds"
  "$e2e" https "${programs[@]}" --readings "$HTTPS_READINGS" --rounds "$ROUNDS"

  echo "== kept readings: $READINGS kept while the server is away, drained when it is back, $ROUNDS rounds"
  "$e2e" keep "${programs[@]}" --readings "$READINGS" --rounds "$ROUNDS"

  echo "== spool: $SPOOL_READINGS readings spooled while the server is away, drained when it is back; bursts; fsyncs per pass, $SPOOL_ROUNDS rounds"
  "$e2e" spool "${programs[@]}" --readings "$SPOOL_READINGS" --rounds "$SPOOL_ROUNDS"

  echo "== outputs: one and two (--also) against the floor${OLD_STANDIN:+ and an older stand-in}, $READINGS readings, $ROUNDS rounds"
  "$e2e" outputs "${programs[@]}" --readings "$READINGS" --rounds "$ROUNDS" \
      ${OLD_STANDIN:+--old-standin "$OLD_STANDIN"}

  echo "== requests in parallel: 48 readings against a server that takes 3 s an answer"
  "$e2e" parallel "${programs[@]}" --readings 48

  echo "== the loop: longest hold and SIGTERM to exit under every fault row, $LOOPGAP_SECONDS s a run, --parallel=1 and 8"
  "$e2e" loopgap "${programs[@]}" --seconds "$LOOPGAP_SECONDS"

  echo "== InfluxDB: $INFLUX_READINGS readings into a local influxd, the gateway's batches, python3-influxdb in batches of the same size, the per-reading HTTP path, $ROUNDS rounds"
  "$e2e" influx "${programs[@]}" --scripts bench --readings "$INFLUX_READINGS" --rounds "$ROUNDS"

  echo "== peak resident set over $READINGS readings (median of 3)"
  "$e2e" rss "${programs[@]}" --readings "$READINGS" --rounds 3

  echo "== idle CPU over $IDLE_SECONDS s, all runs side by side"
  "$e2e" idle "${programs[@]}" --seconds "$IDLE_SECONDS" ${BASELINE:+--baseline "$BASELINE"}

  echo "== the status page: without it, with the library preloaded, on, and scraped every second"
  bench/status_bench.sh "$build" "${STATUS_SECONDS:-300}"

  echo "== readings to a local mosquitto: the gateway, a paho script, mosquitto_pub; 50 gateways for 60 s"
  scripts/bench-mqtt.sh "$build"

  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$out"
echo "figures saved in $out"

#!/usr/bin/env bash
# What the status page costs: the real gateway inside the USB testbed with
# the simulator's nodes (a reading every 5 s each), sending to websink,
# four runs side by side for SECONDS:
#   plain    without --status
#   preload  without --status, libmicrohttpd preloaded: what linking it
#            (and GnuTLS with it) would add to every run
#   page     with --status, no client
#   scraped  with --status, /metrics, / and /api/state.json fetched once a second
# For each, the gateway's CPU (utime + stime of /proc/PID/stat, scaled to
# seconds an hour), its peak RSS (VmHWM), its RSS and the private part of
# it (smaps_rollup: pages no other process shares), read just before Enter.
#
#   bench/status_bench.sh BUILD_DIR [SECONDS]
#   BASELINE=/path/to/older/tavrix_http bench/status_bench.sh BUILD_DIR   adds a run
#       of that binary without --status (the same without the page at all)
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
seconds=${2:-120}
sim=$build/sim/tavrix_sim
gateway=$build/tavrix_http
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix_status_bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$build/sim/websink" -p 0 >"$work/sink.txt" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/sink.txt" && break; sleep 0.1; done
sinkPort=$(grep -o 'http://[^/]*' "$work/sink.txt" | head -1 | sed 's/.*://')
[ -n "$sinkPort" ] || { echo "websink did not start" >&2; exit 1; }
printf 'Ehttp://127.0.0.1:%s/store\nZid==$i&&v==$v\n' "$sinkPort" >"$work/rules.txt"

# run NAME [gateway options...]: starts one run in its own directory.
start() {
  local name=$1; shift
  mkdir -p "$work/$name"
  cp "$work/rules.txt" "$work/$name/"
  mkfifo "$work/$name/in"
  local program=$gateway
  [ "$name" = baseline ] && program=$BASELINE
  (cd "$work/$name" && exec env $PRELOAD "$sim" -- "$program" "$@" rules.txt \
      <in >out.txt 2>err.txt) &
  pids+=($!)
  eval "sim_$name=$!"
  exec {fd}>"$work/$name/in"
  eval "fd_$name=$fd"
}

gateway_of() {  # the tavrix_http child of the simulator
  local sim=$1
  for _ in $(seq 100); do
    for s in /proc/[0-9]*/stat; do
      if grep -q "(tavrix_http) . $sim " "$s" 2>/dev/null; then basename "$(dirname "$s")"; return; fi
    done
    sleep 0.1
  done
}

cpu_seconds() {  # utime + stime of a pid, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

runs=(plain preload page scraped)
if [ -n "${BASELINE:-}" ]; then
  runs=(baseline "${runs[@]}")
  PRELOAD= start baseline
fi
PRELOAD= start plain
PRELOAD="LD_PRELOAD=$(ldconfig -p | awk '/libmicrohttpd.so.12 /{print $NF; exit}')" start preload
PRELOAD= start page --status=0
PRELOAD= start scraped --status=0
for name in "${runs[@]}"; do
  eval "g_$name=$(gateway_of "$(eval echo "\$sim_$name")")"
done
for _ in $(seq 50); do grep -q "status page" "$work/scraped/out.txt" && break; sleep 0.1; done
port=$(grep -o 'status page on http://127.0.0.1:[0-9]*' "$work/scraped/out.txt" | sed 's/.*://')
t0=$(date +%s.%N)
declare -A cpu0
for name in "${runs[@]}"; do cpu0[$name]=$(cpu_seconds "$(eval echo "\$g_$name")"); done
end=$(( $(date +%s) + seconds ))
scrapes=0
while [ "$(date +%s)" -lt "$end" ]; do
  for path in /metrics / /api/state.json; do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port$path" && scrapes=$((scrapes + 1)) || true
  done
  sleep 1
done
t1=$(date +%s.%N)
echo "status page: $seconds s side by side, $scrapes fetches of the scraped run"
printf '%-8s %12s %14s %10s %14s\n' run "CPU s/hour" "peak RSS KiB" "RSS KiB" "private KiB"
for name in "${runs[@]}"; do
  g=$(eval echo "\$g_$name")
  c=$(cpu_seconds "$g")
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$g/status")
  rss=$(awk '/VmRSS/{print $2}' "/proc/$g/status")
  private=$(awk '/^Private_(Clean|Dirty)/{n += $2} END {print n}' "/proc/$g/smaps_rollup")
  printf '%-8s %12.2f %14s %10s %14s\n' "$name" \
    "$(echo "($c - ${cpu0[$name]}) * 3600 / ($t1 - $t0)" | bc -l)" "$hwm" "$rss" "$private"
done
# Then 1,000 connections at once against the "page" run for 10 s, a
# stalled client and a 1-MiB request line among them: its peak RSS after.
pagePort=$(grep -o 'status page on http://127.0.0.1:[0-9]*' "$work/page/out.txt" | sed 's/.*://')
python3 - "$pagePort" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(1000):
    s = socket.socket(); s.setblocking(False)
    try: s.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    held.append(s)
slow = socket.create_connection(("127.0.0.1", port)); slow.sendall(b"GET / HTTP/1.1\r\n")
try:
    big = socket.create_connection(("127.0.0.1", port), timeout=10)
    big.sendall(b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n")
except OSError:
    pass
time.sleep(10)
PY
g=$g_page
echo "page run after 1,000 connections for 10 s: peak RSS $(awk '/VmHWM/{print $2}' "/proc/$g/status") KiB, RSS $(awk '/VmRSS/{print $2}' "/proc/$g/status") KiB"
for name in "${runs[@]}"; do
  fd=$(eval echo "\$fd_$name")
  echo >&"$fd"
done
for name in "${runs[@]}"; do
  wait "$(eval echo "\$sim_$name")" || echo "$name ended with status $?"
done

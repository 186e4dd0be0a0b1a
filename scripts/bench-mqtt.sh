#!/usr/bin/env bash
# Readings to a local mosquitto: the gateway (with the receiver stand-in,
# so that only the gateway is measured) against what a user would run
# instead: a mosquitto_pub loop (a connection each) and a paho script (one
# connection, QoS 1, each PUBACK awaited); and mosquitto_pub -l (one
# connection, lines streamed at QoS 1) for the broker's own pace. For each:
# readings/s counted at a subscriber (first reading to last), and the CPU
# per reading of the sender and of the broker. Then GATEWAYS gateways at
# once for SECONDS at a receiver's pace (six readings a pass), every
# reading counted at the subscriber.
#
#   scripts/bench-mqtt.sh [build dir]
#   READINGS=5000 PUB_READINGS=500 GATEWAYS=50 SECONDS=60 scripts/bench-mqtt.sh
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(realpath "${1:-build/dev}")
READINGS=${READINGS:-5000}
PUB_READINGS=${PUB_READINGS:-500}
GATEWAYS=${GATEWAYS:-50}
RUN_SECONDS=${SECONDS_RUN:-60}
STANDIN=$B/bench/tavrix_http_standin
dir=$(mktemp -d)
broker=
trap '[ -n "$broker" ] && kill "$broker" 2>/dev/null; rm -rf "$dir"' EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  echo "listener $port 127.0.0.1"
  echo "persistence false"
  echo "allow_anonymous true"
  echo "max_queued_messages 0"
  [ "$(id -u)" -eq 0 ] && echo "user root"
} >"$dir/mosquitto.conf"
/usr/sbin/mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
broker=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

ticks=$(getconf CLK_TCK)
broker_cpu() { awk -v t="$ticks" '{ printf "%.6f", ($14 + $15) / t }' "/proc/$broker/stat"; }

# subscribe COUNT: a subscriber that ends after COUNT readings and writes
# the time of the first and the last (`ts`-like, seconds).
subscribe() {
  mosquitto_sub -p "$port" -q 1 -t 'bench/#' -C "$1" -F '%U' >"$dir/sub.out" &
  sub=$!
  sleep 0.5  # its SUBSCRIBE before the first reading (a bench, not a test)
}
report() {  # NAME COUNT SENDER_CPU_SECONDS BROKER_CPU_SECONDS
  local first last
  first=$(head -1 "$dir/sub.out"); last=$(tail -1 "$dir/sub.out")
  awk -v n="$1" -v c="$2" -v f="$first" -v l="$last" -v s="$3" -v b="$4" 'BEGIN {
    r = (l > f) ? (c - 1) / (l - f) : 0
    printf "%-26s %6d readings %8.0f /s   sender %7.1f us   broker %6.1f us per reading\n",
           n, c, r, s * 1e6 / c, b * 1e6 / c }'
}
sender_cpu() { awk '{ print $1 + $2 }' "$dir/time.out"; }

# The gateway: stopped with Enter once the subscriber has everything.
printf 'Emqtt://127.0.0.1:%s/bench/$i/$q\nZ\n' "$port" >"$dir/rules.txt"
mkfifo "$dir/enter"
gateway_run() {  # NAME OPTIONS...
  local name=$1; shift
  subscribe "$READINGS"
  b0=$(broker_cpu)
  (cd "$dir" && BENCH_READINGS=$READINGS /usr/bin/time -f "%U %S" -o "$dir/time.out" \
     "$STANDIN" "$@" rules.txt <"$dir/enter" >/dev/null 2>&1) &
  gw=$!
  exec 4>"$dir/enter"
  wait "$sub"
  b1=$(broker_cpu)
  echo >&4; exec 4>&-
  wait "$gw" || true
  report "$name" "$READINGS" "$(sender_cpu)" "$(echo "$b1 - $b0" | bc)"
}
gateway_run "gateway (stand-in)"
gateway_run "gateway --parallel=16" --parallel=16

subscribe "$PUB_READINGS"
b0=$(broker_cpu)
/usr/bin/time -f "%U %S" -o "$dir/time.out" bash -c \
  "for i in \$(seq $PUB_READINGS); do mosquitto_pub -p $port -q 1 -t bench/4660/1 -m '{\"id\":4660,\"value\":21.5}'; done"
wait "$sub"; b1=$(broker_cpu)
report "mosquitto_pub loop" "$PUB_READINGS" "$(sender_cpu)" "$(echo "$b1 - $b0" | bc)"

subscribe "$READINGS"
b0=$(broker_cpu)
/usr/bin/time -f "%U %S" -o "$dir/time.out" /usr/bin/python3 bench/send_paho.py 127.0.0.1 "$port" "$READINGS" >/dev/null
wait "$sub"; b1=$(broker_cpu)
report "paho script (QoS 1)" "$READINGS" "$(sender_cpu)" "$(echo "$b1 - $b0" | bc)"

seq "$READINGS" | sed 's/.*/{"id":4660,"value":21.5}/' >"$dir/lines.txt"
subscribe "$READINGS"
b0=$(broker_cpu)
/usr/bin/time -f "%U %S" -o "$dir/time.out" mosquitto_pub -p "$port" -q 1 -t bench/4660/1 -l <"$dir/lines.txt"
wait "$sub"; b1=$(broker_cpu)
report "mosquitto_pub -l (QoS 1)" "$READINGS" "$(sender_cpu)" "$(echo "$b1 - $b0" | bc)"

# Many gateways at a receiver's pace: six readings a pass, one pass every
# 2 s, each gateway its own client id (the stand-in's receiver port).
per_gateway=$(( RUN_SECONDS / 2 * 6 ))
total=$(( per_gateway * GATEWAYS ))
subscribe "$total"
b0=$(broker_cpu)
pids=()
for g in $(seq "$GATEWAYS"); do
  mkdir -p "$dir/g$g"
  printf 'Emqtt://127.0.0.1:%s/bench/$i/%s?client=bench-%s\nZ\n' "$port" "$g" "$g" >"$dir/g$g/rules.txt"
  (cd "$dir/g$g" && { sleep $(( RUN_SECONDS + 10 )); echo; } |
     BENCH_READINGS=$per_gateway BENCH_PER_PASS=6 "$STANDIN" rules.txt >/dev/null 2>&1) &
  pids+=($!)
done
timeout $(( RUN_SECONDS + 30 )) tail --pid="$sub" -f /dev/null || true
got=$(wc -l <"$dir/sub.out")
b1=$(broker_cpu)
kill "$sub" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
echo "$GATEWAYS gateways, $RUN_SECONDS s at a receiver's pace: $got of $total readings at the subscriber; broker $(echo "($b1 - $b0) * 1000000 / $total" | bc) us per reading"

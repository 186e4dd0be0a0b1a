#!/bin/sh
# Bytes the gateway writes to disk per reading with --spool (write_bytes of
# /proc/PID/io, the WAL's syncs included), against the simulator's nodes:
# once with the server away (every reading kept), once with a sink taking
# every reading. Usage: bench/spool_io.sh [build_dir] [seconds]
set -eu
build=${1:-build/plain}
seconds=${2:-30}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# run <label>: the gateway for $seconds, then its write_bytes and readings.
run() {
    rm -f "$dir/spool.db" "$dir/spool.db-wal"
    (cd "$dir" && "$build_abs/sim/tavrix_sim" --period 1 -- "$build_abs/tavrix_http" -v \
        --spool=spool.db rules.txt <"$dir/in" >"$dir/out" 2>"$dir/err") &
    sim=$!
    sleep 1
    gw=$(pgrep -P "$sim" -x tavrix_http || true)
    sleep "$seconds"
    bytes=$(awk '/^write_bytes/ {print $2}' "/proc/$gw/io")
    readings=$(grep -c '^RECENT ' "$dir/out" || true)
    echo x >"$dir/in.fifo.stop" 2>/dev/null || true
    kill -TERM "$gw"
    wait "$sim" || true
    echo "$1: $readings readings, $bytes bytes written, $((bytes / (readings > 0 ? readings : 1))) bytes a reading"
}

build_abs=$(cd "$build" && pwd)
: >"$dir/in"
port=$(free_port)
printf 'B1\nEhttp://meter:s%%40cret@127.0.0.1:%s/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n' "$port" >"$dir/rules.txt"
run "server away"
"$build_abs/sim/websink" -p "$port" >/dev/null 2>&1 &
sink=$!
sleep 0.5
run "server taking every reading"
kill "$sink"

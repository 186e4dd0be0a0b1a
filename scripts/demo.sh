#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway with
# examples/rules.txt against a local web sink that prints every reading it
# receives. Without a receiver attached it runs inside the receiver
# simulator. Press Enter to stop.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# The build's output goes to a log, shown only when the build fails.
build=build/plain
log="$build/demo-build.log"
mkdir -p "$build"
echo "building: tavrix_http, tavrix_sim, websink (a few minutes the first time)"
if ! { cmake -S . -B "$build" &&
       cmake --build "$build" -j "$(nproc)" --target tavrix_http tavrix_sim websink; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "demo: the build failed; its whole output is in $log" >&2
  exit 1
fi

receiver_attached() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ -r "$d/idVendor" ] || continue
    if [ "$(cat "$d/idVendor")" = 0451 ] && [ "$(cat "$d/idProduct")" = 3211 ]; then
      return 0
    fi
  done
  return 1
}

"$build/sim/websink" -p 8088 &
sink=$!
trap 'kill "$sink" 2>/dev/null; wait "$sink" 2>/dev/null || true' EXIT
sleep 0.2
kill -0 "$sink" 2>/dev/null || { echo "the web sink could not start (is port 8088 taken?)" >&2; exit 1; }

if receiver_attached; then
  echo "receiver found: running against it"
  "$build/tavrix_http" examples/rules.txt
else
  echo "no receiver attached: running against the simulated receiver"
  "$build/sim/tavrix_sim" -- "$build/tavrix_http" examples/rules.txt
fi

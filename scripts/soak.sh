#!/usr/bin/env bash
# Soak: a long run of the real gateway with nothing leaked.
#
# 1. 100,000 readings through the real tavrix_http, inside tavrix_sim (a
#    burst of exactly that many readings, six to a reply, so the polling
#    pass drains them back to back), to a counting loopback sink. One OUT
#    transfer early and then every 8000th fails, so the receiver is also
#    closed and reopened now and then, and one early and every 8001st times
#    out (no reading is lost by either). The gateway's open descriptors
#    (/proc/PID/fd) and resident memory (VmRSS, and RssAnon, its heap and
#    stacks) are sampled at every tenth of the run, each time while it waits
#    for an answer; descriptors at 10,000 and 100,000 must be equal and
#    VmRSS within two pages. Enter then stops it: exit status 0, and the
#    simulator must have seen every USB transfer reaped.
# 2. 300 readings with the gateway under valgrind's memcheck, still inside
#    the simulator and with verbose output on: no memory error and no
#    definite or indirect leak (valgrind's exit status 99 otherwise).
#
# Takes about a minute (100,000 readings at some 2,000 a second); prints the figures; exit status 0 when every
# check held. Builds what it needs in build/plain first.
#
#   scripts/soak.sh [READINGS]        (default 100000; samples at a tenth)
#
# The short versions run in the plain build's ctest: soak_short (3,000
# readings) and soak_valgrind (300 readings).
set -euo pipefail
cd "$(dirname "$0")/.."

readings=${1:-100000}
build=build/plain
cmake -S . -B "$build" -DTAVRIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavrix_soak tavrix_sim tavrix_http >/dev/null

soak=$build/tests/tavrix_soak
echo "== soak: $readings readings"
"$soak" --readings "$readings" --early $((readings / 10)) --faults-every 8000
if command -v valgrind >/dev/null; then
  echo "== valgrind: 300 readings"
  "$soak" --valgrind --readings 300 --early 100 --faults-every 20
else
  echo "valgrind is not installed: the memcheck run is skipped" >&2
  exit 1
fi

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
# Prints the figures (BENCHMARKS.md keeps those of the long mode); exit
# status 0 when every check held. Builds what it needs in build/plain first.
#
#   scripts/soak.sh [long|short|READINGS]
#     long      100,000 readings, samples every 10,000 (the default; about a
#               minute at some 2,000 readings a second)
#     short     3,000 readings, as the plain build's ctest runs it (soak_short)
#     READINGS  that many, samples at every tenth
#
# The short versions run in the plain build's ctest: soak_short (3,000
# readings) and soak_valgrind (300 readings).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-long}
case $mode in
  long) readings=100000 ;;
  short) readings=3000 ;;
  *[!0-9]*|"") echo "usage: scripts/soak.sh [long|short|READINGS]" >&2; exit 2 ;;
  *) readings=$mode ;;
esac
[ "$readings" -ge 10 ] || { echo "soak: READINGS must be 10 or more" >&2; exit 2; }
build=build/plain
cmake -S . -B "$build" -DTAVRIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavrix_soak tavrix_sim tavrix_http >/dev/null

soak=$build/tests/e2e/tavrix_soak
echo "== soak: $readings readings"
"$soak" --readings "$readings" --early $((readings / 10)) --faults-every 8000
if command -v valgrind >/dev/null; then
  echo "== valgrind: 300 readings"
  "$soak" --valgrind --readings 300 --early 100 --faults-every 20
else
  echo "valgrind is not installed: the memcheck run is skipped" >&2
  exit 1
fi

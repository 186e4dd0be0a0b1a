#!/usr/bin/env bash
# The spool's crash tests at full length: SIGKILL 20 times over a 10-minute
# outage while the simulator goes on producing, the kills during the drain,
# 20 power-cut copies, and a crash loop of 20 kills early in a drain
# (no reading may arrive more than twice), and the full disks (a disk full
# to its last byte still removes what was delivered). The suite runs the same tests shorter (24 s, 6
# kills); this runs them from a build folder given as the argument
# (default build/dev), seed in TAVRIX_SPOOL_CRASH_SEED.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
test -x "$build/tests/e2e/e2e_spool_test" || { echo "build $build first (e2e_spool_test)" >&2; exit 1; }
export TAVRIX_SPOOL_CRASH_SECONDS=${TAVRIX_SPOOL_CRASH_SECONDS:-600}
export TAVRIX_SPOOL_CRASH_KILLS=${TAVRIX_SPOOL_CRASH_KILLS:-20}
exec "$build/tests/e2e/e2e_spool_test" --gtest_filter='SpoolEndToEnd.KillNine*:SpoolEndToEnd.PowerCut*:SpoolEndToEnd.ACrashLoop*:SpoolEndToEnd.FullDisk*'

#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a plain build and one under AddressSanitizer + UndefinedBehaviorSanitizer.
#
# Sized for small machines (a whole run stays under 30 minutes on 2 cores):
#   - the builds use every core;
#   - most tests spend their time waiting on the gateway's 2-second cadence,
#     not on the CPU, so ctest runs three tests a core, at most 16
#     (TAVRIX_TEST_JOBS overrides);
#   - on a machine of 4 cores or fewer the tests' waits for an event get
#     longer bounds (TAVRIX_TEST_TIME_SCALE, read by tests/kit/time_scale.h;
#     set it yourself to override): a wait still ends when its event comes,
#     so this costs time only where the machine needs it;
#   - the sanitizer build leaves the benchmarks out (the plain build compiles
#     them) and optimises with -O1, which the sanitizers are meant for and
#     which compiles in half the time of -O2.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cores=$(nproc)
build_jobs=$cores
test_jobs=$((cores * 3))
[ "$test_jobs" -le 16 ] || test_jobs=16
test_jobs=${TAVRIX_TEST_JOBS:-$test_jobs}
if [ -z "${TAVRIX_TEST_TIME_SCALE:-}" ]; then
  if [ "$cores" -le 2 ]; then
    TAVRIX_TEST_TIME_SCALE=3
  elif [ "$cores" -le 4 ]; then
    TAVRIX_TEST_TIME_SCALE=2
  else
    TAVRIX_TEST_TIME_SCALE=1
  fi
fi
export TAVRIX_TEST_TIME_SCALE

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$build_jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300
}

echo "== $cores cores: builds with -j $build_jobs, tests with -j $test_jobs, wait bounds x $TAVRIX_TEST_TIME_SCALE"
echo "== plain build"
run_suite build/plain -DTAVRIX_SANITIZE=OFF -DTAVRIX_WERROR=ON
echo "== ASan + UBSan build"
run_suite build/asan -DTAVRIX_SANITIZE=ON -DTAVRIX_WERROR=ON -DTAVRIX_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
echo "all tests passed, plain and sanitized"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a plain build and one under AddressSanitizer + UndefinedBehaviorSanitizer.
#
# Sized for small machines (a whole run stays under 30 minutes on 2 cores):
#   - the builds use every core, and three jobs a core when other work
#     keeps this run's processors busy: a build of one job a core then gets
#     only its share of them (on 2 cores beside four busy loops: 240 s with
#     -j 2, 140 s with -j 6; alone, -j 6 costs about a tenth more);
#   - the tests' own code is compiled with -Og -g1 (tests/CMakeLists.txt);
#   - most tests spend their time waiting on the gateway's 2-second cadence,
#     not on the CPU, so ctest runs three tests a core, at most 16
#     (TAVRIX_TEST_JOBS overrides);
#   - on a machine of 4 cores or fewer, or one that other work keeps busy
#     (a load average of one and a half times its processors or more), the
#     tests' waits for an event get longer bounds and each case a longer
#     time limit (TAVRIX_TEST_TIME_SCALE, read by tests/kit/time_scale.h and
#     tests/CMakeLists.txt; set it yourself to override): a wait still ends
#     when its event comes, so this costs time only where the machine needs
#     it. The load is read before each suite;
#   - the sanitizer build leaves the benchmarks out (the plain build compiles
#     them) and optimises with -O1, which the sanitizers are meant for and
#     which compiles in half the time of -O2.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cores=$(nproc)
test_jobs=$((cores * 3))
[ "$test_jobs" -le 16 ] || test_jobs=16
test_jobs=${TAVRIX_TEST_JOBS:-$test_jobs}
fixed_scale=${TAVRIX_TEST_TIME_SCALE:-}

# The scale for this machine now: from its cores, and from the load the
# rest of the machine puts on all of its processors.
machine_time_scale() {
  local scale=1 online load
  if [ "$cores" -le 2 ]; then
    scale=3
  elif [ "$cores" -le 4 ]; then
    scale=2
  fi
  online=$(getconf _NPROCESSORS_ONLN)
  read -r load _ </proc/loadavg
  awk -v s="$scale" -v l="$load" -v n="$online" 'BEGIN {
    r = l / n
    if (r >= 2.5 && s < 3) s = 3
    else if (r >= 1.5 && s < 2) s = 2
    print s }'
}

# Jobs for the next build: one a core, three when other work keeps this
# run's processors busy. The load average cannot tell (it counts the whole
# machine, whatever processors this run may use), so a busy loop of half a
# second measures the share of a processor it gets: under 0.7, busy.
choose_build_jobs() {
  local took share
  took=$( { TIMEFORMAT='%R %U %S'; time timeout 0.5 sh -c 'while :; do :; done'; } 2>&1 >/dev/null || true)
  share=$(awk -v t="$took" 'BEGIN { split(t, f, " "); print (f[1] > 0 ? (f[2] + f[3]) / f[1] : 1) }')
  build_jobs=$(awk -v c="$cores" -v s="$share" 'BEGIN { print (s < 0.7 ? 3 * c : c) }')
  echo "== a processor's share free for this run: $share: building with -j $build_jobs"
}

# Sets TAVRIX_TEST_TIME_SCALE for the next suite and says why.
choose_time_scale() {
  local load
  read -r load _ </proc/loadavg
  TAVRIX_TEST_TIME_SCALE=${fixed_scale:-$(machine_time_scale)}
  export TAVRIX_TEST_TIME_SCALE
  echo "== $cores cores, load $load on $(getconf _NPROCESSORS_ONLN) processors: tests with -j $test_jobs, wait bounds x $TAVRIX_TEST_TIME_SCALE"
}

run_suite() {
  local dir=$1; shift
  local start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  choose_build_jobs
  cmake --build "$dir" -j "$build_jobs"
  echo "== built in $((SECONDS - start)) s"
  # The load is read once the build is done: it then shows the rest of the
  # machine's work, and this run's own build (about one per processor).
  choose_time_scale
  cmake -S . -B "$dir" "-DTAVRIX_TEST_TIME_SCALE=$TAVRIX_TEST_TIME_SCALE" >/dev/null
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 300
}

echo "== plain build"
run_suite build/plain -DTAVRIX_SANITIZE=OFF -DTAVRIX_WERROR=ON
echo "== ASan + UBSan build"
run_suite build/asan -DTAVRIX_SANITIZE=ON -DTAVRIX_WERROR=ON -DTAVRIX_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
echo "all tests passed, plain and sanitized"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a plain build and one under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "== plain build"
run_suite build/plain -DTAVRIX_SANITIZE=OFF -DTAVRIX_WERROR=ON
echo "== ASan + UBSan build"
run_suite build/asan -DTAVRIX_SANITIZE=ON -DTAVRIX_WERROR=ON
echo "all tests passed, plain and sanitized"

#!/bin/sh
# One fault at a time: applies a sed expression to one line of one file,
# builds, runs the tests whose names match a pattern, and puts the file
# back. Run it in a scratch worktree, never in one others build in.
#
#   scripts/mutate.sh [-b build_dir] FILE LINE SED_EXPR TEST_REGEX
#   scripts/mutate.sh delivery/delivery.cpp 460 's/ \&\& status.code != 429//' 'Outcome|Delivery'
#
# Prints "caught", "survived", "no change" (the expression did not match)
# or "no build" (the fault does not compile), and exits 0 in each case.
set -u
build=build/plain
if [ "${1:-}" = "-b" ]; then build=$2; shift 2; fi
[ $# -eq 4 ] || { echo "usage: $0 [-b build_dir] FILE LINE SED_EXPR TEST_REGEX" >&2; exit 2; }
file=$1 line=$2 expr=$3 tests=$4
git diff --quiet -- "$file" || { echo "$file has changes of its own" >&2; exit 2; }
restore() { git checkout -q -- "$file"; }
trap restore EXIT INT TERM
sed -i "${line}${expr}" "$file"
if git diff --quiet -- "$file"; then echo "no change"; exit 0; fi
if ! cmake --build "$build" -j 8 >/dev/null 2>&1; then echo "no build"; exit 0; fi
if ctest --test-dir "$build" -j 12 --timeout 300 -R "$tests" >/dev/null 2>&1; then
    echo "survived"
else
    echo "caught"
fi

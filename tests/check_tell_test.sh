#!/usr/bin/env bash
# scripts/check-tell.sh against a planted tree: each way of writing to
# stderr past platform/tell is named with its line, words in comments and
# strings are not, and sim/ and platform/tell.cpp may write there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/delivery" "$tree/platform" "$tree/sim"
cat >"$tree/delivery/planted.cpp" <<'CODE'
// fprintf(stderr, "a comment\n");
void f()
{
    fprintf(stderr, "a\n");
    fputs("b",
          stderr);
    std::cerr << "c";
    tell("to stderr, \" stderr, http://x\n");  // fputs(x, stderr) in a comment
    write(2, "d", 1);
    perror("open");
    fputs("http://x", stderr);
    tell("%s\n", "fine");
}
CODE
echo 'void g() { fprintf(stderr, "the simulator may\n"); }' >"$tree/sim/sim.cpp"
echo 'void h() { (void)write(STDERR_FILENO, "", 0); }' >"$tree/platform/tell.cpp"
status=0
got="$("$here/scripts/check-tell.sh" "$tree")" || status=$?
expected="delivery/planted.cpp:4: writes to stderr past platform/tell.h (use tell or tell_limited)
delivery/planted.cpp:6: writes to stderr past platform/tell.h (use tell or tell_limited)
delivery/planted.cpp:7: writes to stderr past platform/tell.h (use tell or tell_limited)
delivery/planted.cpp:9: writes to stderr past platform/tell.h (use tell or tell_limited)
delivery/planted.cpp:10: writes to stderr past platform/tell.h (use tell or tell_limited)
delivery/planted.cpp:11: writes to stderr past platform/tell.h (use tell or tell_limited)"
if [ "$status" != 1 ] || [ "$got" != "$expected" ]; then
  echo "exit $status, lines:"
  echo "$got"
  exit 1
fi
# Without the planted file the tree passes.
rm "$tree/delivery/planted.cpp"
"$here/scripts/check-tell.sh" "$tree"

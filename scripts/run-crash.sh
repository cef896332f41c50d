#!/usr/bin/env bash
# The whole crash simulation (natively, build/native) and the Wine kill test (build/win32) at KILL_POINTS
# points per publication. Prints the figures; the full native output, with example cases, stays in
# build/native/crash-figures.txt and the kill test's in build/win32/kill-figures.txt.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
points=${1:-120}
status=0
ZERV_CRASH_FULL=1 "$root/build/native/tests/crash/bagfile_crash_test" --gtest_brief=1 \
  >"$root/build/native/crash-figures.txt" 2>&1 || status=1
sed -n '/==== crash/,$p' "$root/build/native/crash-figures.txt" | grep -v '^    e\.g\.'
(cd "$root/build/win32" && ZERV_KILL_POINTS=$points ctest --output-on-failure -V -R '^dmi_kill_test$') \
  >"$root/build/win32/kill-figures.txt" 2>&1 || status=1
grep -E 'kill points|tests passed|tests failed' "$root/build/win32/kill-figures.txt"
exit $status

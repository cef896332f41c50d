#!/usr/bin/env bash
# Runs the bag file fuzzer (built in build/native-fuzz) for SECONDS (default 60) on a copy of the seed
# corpus. Exits non-zero on a finding; the reproducer is left in build/native-fuzz/fuzz-run/artifacts.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzzer=$root/build/native-fuzz/fuzz/bagfile_fuzzer
work=$root/build/native-fuzz/fuzz-run
if [ ! -x "$fuzzer" ]; then
  echo "run-fuzzer: $fuzzer is missing (cmake --preset native-fuzz && cmake --build build/native-fuzz --target bagfile_fuzzer)" >&2
  exit 2
fi
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/* "$work/corpus/"
status=0
"$fuzzer" "$work/corpus" -max_total_time="$seconds" -timeout=10 -max_len=4096 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/fuzz.log" 2>&1 || status=$?
tail -n 25 "$work/fuzz.log"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "run-fuzzer: finding after at most $seconds s; see $work/artifacts and $work/fuzz.log" >&2
  exit 1
fi
echo "run-fuzzer: no finding in $seconds s"

#!/usr/bin/env bash
# Runs the fuzzers built in build/native-fuzz on copies of their seed corpora.
#   run-fuzzer.sh [SECONDS] [TARGET...]   each TARGET (default: all four) for SECONDS (default 60), one
#                                         after another
#   run-fuzzer.sh --split SECONDS         all four within SECONDS in all: half for the store's, the rest
#                                         shared by the other three (what make test runs)
# Targets: bagfile (the store), dmi_records, bagtool, packet_decoders. Exits non-zero on a finding; the
# reproducer is left in build/native-fuzz/fuzz-run/TARGET/artifacts, the log beside it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
all=(bagfile dmi_records bagtool packet_decoders)
split=0
if [ "${1:-}" = "--split" ]; then split=1; shift; fi
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# Each target's corpus and the longest input worth its time.
corpus_of() { case $1 in bagfile) echo corpus ;; dmi_records) echo corpus-dmi ;; bagtool) echo corpus-bagtool ;;
  packet_decoders) echo corpus-packets ;; *) return 1 ;; esac; }
max_len_of() { case $1 in packet_decoders) echo 2048 ;; *) echo 4096 ;; esac; }

status=0
for target in "${targets[@]}"; do
  corpus=$(corpus_of "$target") || { echo "run-fuzzer: no target $target (the targets are ${all[*]})" >&2; exit 2; }
  fuzzer=$root/build/native-fuzz/fuzz/${target}_fuzzer
  if [ ! -x "$fuzzer" ]; then
    echo "run-fuzzer: $fuzzer is missing (make fuzz builds it)" >&2
    exit 2
  fi
  time=$seconds
  if [ $split = 1 ]; then
    if [ "$target" = bagfile ]; then time=$((seconds / 2)); else time=$((seconds / 6)); fi
    [ $time -ge 1 ] || time=1
  fi
  work=$root/build/native-fuzz/fuzz-run/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/$corpus"/* "$work/corpus/"
  one=0
  "$fuzzer" "$work/corpus" -max_total_time="$time" -timeout=10 -max_len="$(max_len_of "$target")" -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/fuzz.log" 2>&1 || one=$?
  echo "== ${target}_fuzzer, $time s:"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb):|DONE|INITED' "$work/fuzz.log" | tail -n 4 || true
  if [ "$one" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    tail -n 40 "$work/fuzz.log"
    echo "run-fuzzer: ${target}_fuzzer found something within $time s; see $work/artifacts and $work/fuzz.log" >&2
    status=1
  else
    echo "run-fuzzer: no finding by ${target}_fuzzer in $time s"
  fi
done
exit $status

#!/usr/bin/env bash
# A run of the main job while another holds the prefix fails loudly, naming the lock, and touches
# nothing: the lock is held here, and the wait allowed is none.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=$1
mkdir -p "$(dirname "$prefix")"
exec 8>"$prefix.run.lock"
flock 8
err=$(ZERV_WINEPREFIX=$prefix ZERV_RUN_LOCK_WAIT=0 "$root/scripts/run-main.sh" 8>&- 2>&1 >/dev/null)
status=$?
fail() { echo "run_main_lock_test: $*" >&2; echo "$err" >&2; exit 1; }
[ "$status" = 1 ] || fail "status $status, expected 1"
grep -q "another run is using the Wine prefix $prefix" <<<"$err" || fail "no word of the other run"
grep -q "gave up" <<<"$err" || fail "no word of giving up"
echo "ok"

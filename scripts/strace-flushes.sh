#!/usr/bin/env bash
# The flushes of one publication and of its SQLite peer, fresh and again, as the system saw them: the
# publication benchmark under Wine runs each variant alone between marks, traced with strace (the
# process's fsync calls, and the Wine server's opens, where the marks show). Run after make bench-dmi.
#   scripts/strace-flushes.sh [variant...]   (publication store sqlite-delete sqlite-wal)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exe=build/win32/tests/dmi/dmi_publish_bench.exe
[ -f "$exe" ] || { echo "strace-flushes.sh: $exe is missing; run make bench-dmi first" >&2; exit 1; }
command -v strace >/dev/null 2>&1 || { echo "strace-flushes.sh: strace is not installed" >&2; exit 1; }
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(publication store sqlite-delete sqlite-wal)
export WINEPREFIX=$(pwd)/build/wineprefix WINEDEBUG=-all
scripts/wine-session.sh start
# The server of this prefix: its working directory is named after the prefix's device and inode.
want=$(printf 'server-%x-%x' "$((16#$(stat -c %D build/wineprefix)))" "$(stat -c %i build/wineprefix)")
server=
for p in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
  case "$(readlink "/proc/$p/cwd" 2>/dev/null)" in */"$want") server=$p ;; esac
done
[ -n "$server" ] || { echo "strace-flushes.sh: no Wine server found for build/wineprefix" >&2; scripts/wine-session.sh stop; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"; scripts/wine-session.sh stop' EXIT
for v in "${variants[@]}"; do
  strace -f -ttt -p "$server" -e trace=openat -o "$logs/server" 2>/dev/null & tracer=$!
  sleep 0.5
  strace -f -ttt -e trace=fsync,fdatasync -o "$logs/client" \
    scripts/wine-run.sh "$exe" "Z:$(pwd | sed 's#/#\\#g')\\build" 1 only "$v" </dev/null
  sleep 0.5
  kill "$tracer"; wait "$tracer" 2>/dev/null || true
  # The marks' times from the server's log, then the process's flushes between them.
  python3 - "$logs/server" "$logs/client" "$v" <<'PY'
import re, sys
server, client, name = sys.argv[1:]
marks = {}
for line in open(server):
    m = re.search(r'^\d+\s+([\d.]+) openat\(.*dmi-bench-probe-[\w-]+?-(fresh|again)-(begin|end)"', line)
    if m and (m.group(2), m.group(3)) not in marks:
        marks[(m.group(2), m.group(3))] = float(m.group(1))
times = [float(m.group(1)) for m in (re.search(r'^\d+\s+([\d.]+) f(?:data)?sync\(', l) for l in open(client)) if m]
out = []
for run in ("fresh", "again"):
    b, e = marks.get((run, "begin")), marks.get((run, "end"))
    if b is None or e is None:
        sys.exit(f"strace-flushes.sh: the marks of {name} {run} were not seen")
    out.append(f"{run} {sum(1 for t in times if b < t < e)}")
print(f"  strace: {name}: fsync/fdatasync calls, " + ", ".join(out))
PY
done

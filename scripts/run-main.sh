#!/usr/bin/env bash
# The main job: gathhost.exe under Wine prints this machine's inventory, in the project's own prefix,
# then bagtool shows and checks the DMI bag it wrote.
#   run-main.sh [gathhost options]   e.g. --json (one JSON document on stdout), --prometheus (the
#                                    Prometheus text exposition on stdout), --only Keyboard,VideoSubsys
# One run at a time per prefix: a second run waits for the first (saying so on stderr), and gives up
# loudly after ZERV_RUN_LOCK_WAIT seconds (600 by default).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# The 64-bit job (run-main64.sh) names its own build, bag directory and registry view.
dist=${ZERV_DIST_DIR:-$root/build/win32/dist}
prefix=${ZERV_WINEPREFIX:-$root/build/wineprefix}
mkdir -p "$(dirname "$prefix")"

json=0
for arg in "$@"; do
  case "$arg" in --json | --prometheus) json=1 ;; esac
done
# With --json (or --prometheus), stdout carries gathhost's document and nothing else; the rest goes to
# stderr.
if [ "$json" = 1 ]; then exec 3>&2; else exec 3>&1; fi

for tool in gathhost.exe bagtool.exe driver_service.exe ZERVGATH.DLL; do
  [ -f "$dist/$tool" ] || { echo "run-main: $dist/$tool is not built (make run builds it)" >&2; exit 1; }
done

# Two runs in one prefix would stop each other's Wine server and remove each other's bag file.
lock=$prefix.run.lock
exec 8>"$lock"
if ! flock -n 8; then
  echo "run-main: another run is using the Wine prefix $prefix; waiting for it to finish (lock $lock)" >&2
  if ! flock -w "${ZERV_RUN_LOCK_WAIT:-600}" 8; then
    echo "run-main: gave up after ${ZERV_RUN_LOCK_WAIT:-600} s waiting for the other run (lock $lock)" >&2
    exit 1
  fi
fi

winpath() { local p=$1; echo "Z:${p//\//\\}"; }
# The lock's descriptor stays with this script: a Wine server or service started below outlives it.
session() { "$here/wine-session.sh" "$@" 8>&-; }
wine_run() { "$here/wine-run.sh" "$@" 8>&-; }
driver() { "$here/driver-service.sh" "$@" 8>&-; }

session start
status=0
# The port gatherer asks the kernel driver for the parallel port count; without it the count reads 255.
driver start "$dist" >&3 || { status=$?; echo "run-main: the driver did not start (status $status)" >&2; }
# The DMI bag goes into the build tree: DMIPATH in this prefix names the directory, as the host's own
# configuration would. A fresh file each run, so that the dump shows one publication.
bagdir=${ZERV_BAG_DIR:-$root/build/dmi-run}
bag=$bagdir/ZERVDMI.BAG
mkdir -p "$bagdir"
rm -f "$bag"
if ! wine_run reg add 'HKLM\SOFTWARE\Varnox\Tesmar\Parameters' /v DMIPATH /t REG_SZ \
    /d "$(winpath "$bagdir")" /f ${ZERV_REG_VIEW:+/reg:$ZERV_REG_VIEW} </dev/null >/dev/null 2>&1; then
  status=1
  echo "run-main: could not set DMIPATH in $prefix" >&2
fi
gathhost_status=0
wine_run "$dist/gathhost.exe" "$@" </dev/null || gathhost_status=$?
if [ "$gathhost_status" != 0 ]; then
  echo "run-main: gathhost.exe exited with status $gathhost_status" >&2
  status=$gathhost_status
fi
driver stop "$dist" >&3 || status=$?
if [ -f "$bag" ]; then
  if [ "$json" = 0 ]; then
    echo
    echo "bagtool show $bag"
    wine_run "$dist/bagtool.exe" show "$bag" </dev/null || status=$?
    echo "bagtool map $bag"
    wine_run "$dist/bagtool.exe" map "$bag" </dev/null | sed -n '/^totals:/,$p' || status=$?
  fi
  wine_run "$dist/bagtool.exe" check "$bag" </dev/null >&3 || { status=$?; echo "run-main: bagtool check found the bag damaged" >&2; }
else
  echo "run-main: no bag file was written in $bagdir" >&2
  [ "$status" != 0 ] || status=1
fi
session stop
exit $status

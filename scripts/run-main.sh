#!/usr/bin/env bash
# The main job: gathhost.exe under Wine prints this machine's inventory, in the project's own prefix.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The 64-bit job (run-main64.sh) names its own build, bag directory and registry view.
dist=${ZERV_DIST_DIR:-$here/../build/win32/dist}
"$here/wine-session.sh" start
status=0
# The port gatherer asks the kernel driver for the parallel port count; without it the count reads 255.
"$here/driver-service.sh" start "$dist" || status=$?
# The DMI bag goes into the build tree: DMIPATH in this prefix names the directory, as the host's own
# configuration would. A fresh file each run, so that the dump shows one publication.
bagdir=${ZERV_BAG_DIR:-$(cd "$here/.." && pwd)/build/dmi-run}
mkdir -p "$bagdir"
rm -f "$bagdir/ZERVDMI.BAG"
"$here/wine-run.sh" reg add 'HKLM\SOFTWARE\Varnox\Tesmar\Parameters' /v DMIPATH /t REG_SZ \
  /d "Z:${bagdir//\//\\}" /f ${ZERV_REG_VIEW:+/reg:$ZERV_REG_VIEW} </dev/null >/dev/null 2>&1 || status=$?
"$here/wine-run.sh" "$dist/gathhost.exe" "$@" </dev/null || status=$?
"$here/driver-service.sh" stop "$dist" || status=$?
if [ -f "$bagdir/ZERVDMI.BAG" ]; then
  echo
  echo "bagtool dump $bagdir/ZERVDMI.BAG"
  "$here/wine-run.sh" "$dist/bagtool.exe" dump "Z:${bagdir//\//\\}\\ZERVDMI.BAG" </dev/null || status=$?
  "$here/wine-run.sh" "$dist/bagtool.exe" check "Z:${bagdir//\//\\}\\ZERVDMI.BAG" </dev/null || status=$?
else
  echo "run-main: no bag file was written in $bagdir" >&2
  status=1
fi
"$here/wine-session.sh" stop
exit $status

#!/usr/bin/env bash
# The zervdrv kernel-driver service in the project's Wine prefix (ZERV_WINEPREFIX, as wine-run.sh).
#   driver-service.sh start [dist dir]    install the service (kernel driver, demand start, absolute image
#                                         path of the dist dir's zervdrv.sys) and start it
#   driver-service.sh stop [dist dir]     stop it (the service stays installed)
#   driver-service.sh remove [dist dir]   stop it and delete the service
#   driver-service.sh status [dist dir]   running, stopped or absent
# The dist dir defaults to ZERV_DIST_DIR, else build/win32/dist. The driver lives only as long as the
# prefix's wineserver: start the session persistent first (wine-session.sh start).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command=${1:-}
dist=${2:-${ZERV_DIST_DIR:-$here/../build/win32/dist}}
tool=$dist/driver_service.exe
[ -f "$tool" ] || { echo "driver-service.sh: $tool is not built" >&2; exit 1; }
run() { "$here/wine-run.sh" "$tool" "$@" </dev/null; }
case "$command" in
  start) run install && run start ;;
  stop|remove|status) run "$command" ;;
  *) echo "usage: $0 start|stop|remove|status [dist dir]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# The main job: gathhost.exe under Wine prints this machine's inventory, in the project's own prefix.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dist=$here/../build/win32/dist
"$here/wine-session.sh" start
status=0
# The port gatherer asks the kernel driver for the parallel port count; without it the count reads 255.
"$here/driver-service.sh" start "$dist" || status=$?
"$here/wine-run.sh" "$dist/gathhost.exe" "$@" </dev/null || status=$?
"$here/driver-service.sh" stop "$dist" || status=$?
"$here/wine-session.sh" stop
exit $status

#!/usr/bin/env bash
# The main job: gathhost.exe under Wine prints this machine's inventory, in the project's own prefix.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dist=$here/../build/win32/dist
"$here/wine-session.sh" start
status=0
"$here/wine-run.sh" "$dist/gathhost.exe" "$@" </dev/null || status=$?
"$here/wine-session.sh" stop
exit $status

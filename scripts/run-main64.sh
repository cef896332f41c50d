#!/usr/bin/env bash
# The main job for the 64-bit build: the same run as run-main.sh, with build/win64/dist in a 64-bit prefix
# of its own (build/win64/wineprefix-run), its bag file in build/win64/dmi-run, and DMIPATH in the
# registry view that a 64-bit host reads.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
export ZERV_WINEARCH=win64
export ZERV_WINEPREFIX=$root/build/win64/wineprefix-run
export ZERV_DIST_DIR=$root/build/win64/dist
export ZERV_BAG_DIR=$root/build/win64/dmi-run
export ZERV_REG_VIEW=64
exec "$here/run-main.sh" "$@"

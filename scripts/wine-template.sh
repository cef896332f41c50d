#!/usr/bin/env bash
# A pristine Wine prefix that tests copy their fresh prefixes from: cp -a takes about a second, wineboot
# up to a minute and a half for a 64-bit prefix on a busy machine. Made once per path, under a lock, so
# that tests sharing it never make it twice nor copy a half-made one. Nothing ever runs in it.
#   wine-template.sh <template dir>     ZERV_WINEARCH: win32 (the default) or win64
set -euo pipefail
template=${1:?usage: wine-template.sh <template dir>}
mkdir -p "$(dirname "$template")"
exec 8>"$template.lock"
flock 8
if [ ! -f "$template/system.reg" ]; then
  rm -rf "$template"
  export WINEPREFIX=$template WINEARCH=${ZERV_WINEARCH:-win32} WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  [ -f "$template/system.reg" ] || { echo "wine-template.sh: cannot create $template" >&2; exit 1; }
fi

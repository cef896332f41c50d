#!/usr/bin/env bash
# Runs a Windows program under the project's own Wine prefix, never ~/.wine.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZERV_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
"$here/wine-session.sh" ensure
exec wine "$@"

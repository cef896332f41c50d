#!/usr/bin/env bash
# The project's Wine session: a prefix of its own, created on first use, and a persistent wineserver so
# that services, drivers and the port devices live across test processes.
#   wine-session.sh start   create the prefix if needed and start a persistent server
#   wine-session.sh ensure  create the prefix if needed (a plain wine start then brings its own server)
#   wine-session.sh stop    end the server (never by signal)
# ZERV_WINEPREFIX names the prefix; ZERV_WINEARCH (win32, the default, or win64) is the kind a new one is
# made as. A 64-bit prefix runs the 32-bit programs as well, through WoW64.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${ZERV_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
mkdir -p "$(dirname "$WINEPREFIX")"
WINEPREFIX=$(cd "$(dirname "$WINEPREFIX")" && pwd)/$(basename "$WINEPREFIX")

running() { wineserver -k0 2>/dev/null; }   # signal 0: true when a server answers for this prefix

ensure_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # Serialise the first creation: parallel tests may all arrive here at once.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      WINEARCH=${ZERV_WINEARCH:-win32} wineboot -i </dev/null >/dev/null 2>&1 || true
      wineserver -w 2>/dev/null || true
    fi
    flock -u 9
  fi
}

start() {
  ensure_prefix
  if ! running; then
    wineserver -p </dev/null >/dev/null 2>&1
    # The first process of a session starts Wine's services, which inherit its standard handles: give
    # them /dev/null so that no test's pipe is held open by them.
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
}

case "${1:-start}" in
  start) start ;;
  ensure) ensure_prefix ;;
  stop) wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true ;;
  *) echo "usage: $0 start|ensure|stop" >&2; exit 2 ;;
esac

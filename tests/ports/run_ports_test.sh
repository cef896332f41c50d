#!/usr/bin/env bash
# Runs a ports test executable in a Wine prefix of its own whose COM and LPT devices are the test's world.
# Wine builds its port devices from HKLM\Software\Wine\Ports when a session starts, so the world is written
# into a fresh copy of a template prefix before the session starts; the shared prefix of the other tests is
# never touched.
#   run_ports_test.sh <test.exe> [arguments...]
# Environment: ZERV_PORTS_WINEPREFIX, the prefix to use (its template and world lie beside it);
# ZERV_WINEARCH, the kind of prefix (win32 unless told win64).
#
# The world, which ports_test.cpp expects as it stands here:
#   COM1  plain file          opens, no comm state
#   COM2  directory           open refused with access denied
#   COM3  pty slave at 19200  opens, comm state with that speed
#   COM4  Unix socket         open refused with another error
#   LPT2  plain file, LPT3 directory, LPT11 directory, LPT16 plain file; every other LPT not configured
#   \\.\ZERVDRV               a link to the file "driver" of the world, which the test creates and removes
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${ZERV_PORTS_WINEPREFIX:?ZERV_PORTS_WINEPREFIX names the ports test prefix}
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
# The pristine prefix that the build's fresh prefixes are copied from (scripts/wine-template.sh).
template=$(dirname "$prefix")/wineprefix-template
world=$prefix-world
export WINEPREFIX=$prefix WINEARCH=${ZERV_WINEARCH:-win32} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
pty_speed=19200

# One run at a time per prefix.
exec 9>"$prefix.lock"
flock 9

holder=
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"$here/../../scripts/wine-template.sh" "$template"

# A session left by an interrupted run must end before its prefix is replaced; a fresh copy carries no
# port devices of an earlier world.
if [ -d "$prefix" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi
rm -rf "$prefix" "$world"
cp -a "$template" "$prefix"
mkdir -p "$world/directory"
printf 'plain\n' >"$world/plain-com1"
printf 'plain\n' >"$world/plain-lpt2"
printf 'plain\n' >"$world/plain-lpt16"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$world/socket"

python3 "$here/hold_pty.py" "$pty_speed" "$world/pty" </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
  [ -f "$world/pty" ] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.1
done
[ -f "$world/pty" ] || { echo "run_ports_test: no pty" >&2; exit 1; }

cat >"$world/ports.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]
"COM1"="$world/plain-com1"
"COM2"="$world/directory"
"COM3"="$(cat "$world/pty")"
"COM4"="$world/socket"
"LPT2"="$world/plain-lpt2"
"LPT3"="$world/directory"
"LPT11"="$world/directory"
"LPT16"="$world/plain-lpt16"
REG
wine regedit /S "$world/ports.reg" </dev/null >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# The session that reads the world; its first process gets /dev/null so that Wine's services hold no
# pipe of ctest's open.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
ln -sfn "$world/driver" "$prefix/dosdevices/zervdrv"

windows_world="Z:${world//\//\\}"
status=0
ZERV_PORTS_WORLD="$windows_world" wine "$@" || status=$?
exit $status

#!/usr/bin/env bash
# The 32-bit and the 64-bit build on the same facts: one 64-bit prefix runs both (the 32-bit programs
# through WoW64), with the 64-bit driver answering both. Their data packets and the bag files that their
# DMI flows write must be the same bytes.
#   run_identity_test.sh <x86 dist> <x86 sing_packets.exe> <x64 dist> <x64 sing_packets.exe> <work dir>
# Environment: ZERV_WINEPREFIX (the test's own prefix), ZERV_WINEARCH=win64.
set -euo pipefail
[ $# = 5 ] || { echo "usage: $0 <x86 dist> <x86 sing_packets.exe> <x64 dist> <x64 sing_packets.exe> <work dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$here/../../scripts
: "${ZERV_WINEPREFIX:?ZERV_WINEPREFIX names the test prefix}"
export ZERV_WINEPREFIX ZERV_WINEARCH=win64
x86_dist=$1 x86_packets=$2 x64_dist=$3 x64_packets=$4 work=$5
for f in "$x86_dist/gathhost.exe" "$x86_packets" "$x64_dist/gathhost.exe" "$x64_packets"; do
  [ -f "$f" ] || { echo "identity: $f is not built (make win32 win64 builds both)" >&2; exit 1; }
done
mkdir -p "$work"
exec 9>"$work.lock"
flock 9

windows() { echo "Z:${1//\//\\}"; }
key='HKLM\SOFTWARE\Varnox\Tesmar\Parameters'
printers='HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers'
reg() { "$scripts/wine-run.sh" reg "$@" </dev/null >/dev/null; }

finish() {
  for p in "Identity Laser" "Identity Label"; do reg delete "$printers\\$p" /f /reg:64 2>/dev/null || true; done
  "$scripts/driver-service.sh" remove "$x64_dist" >/dev/null 2>&1 || true
  "$scripts/wine-session.sh" stop
}
"$scripts/wine-session.sh" start
trap finish EXIT
# A 64-bit prefix loads only the 64-bit driver; both builds ask it through the same control call.
"$scripts/driver-service.sh" start "$x64_dist" >/dev/null
# Two printers, so that the printer packet carries texts too; the key is one for both machines.
reg add "$printers\\Identity Laser" /v Name /t REG_SZ /d "Identity Laser" /f /reg:64
reg add "$printers\\Identity Laser" /v Port /t REG_SZ /d "LPT1:" /f /reg:64
reg add "$printers\\Identity Laser" /v "Printer Driver" /t REG_SZ /d "Generic Laser" /f /reg:64
reg add "$printers\\Identity Label" /v Name /t REG_SZ /d "Identity Label" /f /reg:64
reg add "$printers\\Identity Label" /v Port /t REG_SZ /d "COM1:" /f /reg:64
reg add "$printers\\Identity Label" /v "Printer Driver" /t REG_SZ /d "Generic Label" /f /reg:64

for machine in x86 x64; do
  if [ $machine = x86 ]; then dist=$x86_dist packets=$x86_packets view=32; else dist=$x64_dist packets=$x64_packets view=64; fi
  run=$work/$machine
  rm -rf "$run"
  mkdir -p "$run/bag"
  cp "$dist"/*.DLL "$dist/gathhost.exe" "$packets" "$run/"
  # Each machine reads its own view of the software keys, as its host's configuration would be: the
  # 32-bit view is the one a 32-bit host writes.
  reg add "$key" /v DMIPATH /t REG_SZ /d "$(windows "$run/bag")" /f /reg:$view
  "$scripts/wine-run.sh" "$run/sing_packets.exe" </dev/null | tr -d '\r' >"$run/packets.txt"
  "$scripts/wine-run.sh" "$run/gathhost.exe" --json </dev/null >"$run/report.json"
  reg delete "$key" /v DMIPATH /f /reg:$view
  # The report must agree with the lister wherever it carries a packet's raw bytes.
  python3 "$here/report_packets.py" "$run/report.json" "$run/packets.txt" >/dev/null ||
    { echo "identity: the $machine gathhost --json report does not hold the lister's packets" >&2; exit 1; }
  [ -s "$run/bag/ZERVDMI.BAG" ] || { echo "identity: the $machine run wrote no bag file" >&2; exit 1; }
  [ "$(wc -l <"$run/packets.txt")" = 5 ] || { echo "identity: the $machine run did not list five gatherers" >&2; exit 1; }
done

status=0
if ! cmp "$work/x86/packets.txt" "$work/x64/packets.txt"; then
  echo "identity: the data packets differ (gatherer, results, length, bytes):" >&2
  diff "$work/x86/packets.txt" "$work/x64/packets.txt" >&2 || true
  status=1
fi
if ! cmp "$work/x86/bag/ZERVDMI.BAG" "$work/x64/bag/ZERVDMI.BAG"; then
  echo "identity: the bag files differ" >&2
  status=1
fi
if [ $status = 0 ]; then
  echo "identity: 5 packets ($(awk '{n += $6} END {print n}' "$work/x64/packets.txt") bytes) and the bag file ($(stat -c %s "$work/x64/bag/ZERVDMI.BAG") bytes) are the same in both builds"
fi
exit $status

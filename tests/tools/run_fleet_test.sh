#!/usr/bin/env bash
# The fleet view end to end with the real parts: scripts/run-main.sh --prometheus in a Wine prefix of the
# test's own, whose COM1 is a pty at a known speed and whose display adapter reports a known memory size;
# promtool checks the exposition; a node exporter's textfile collector reads the file, written as the
# README tells (a temporary name, then a rename); a Prometheus server on the loopback address scrapes
# the exporter; its HTTP API must answer with the values that the packets of a --json run hold.
#   run_fleet_test.sh <dist> <work dir>
# Every process it starts is ended by it, on every path; the ports are free ones chosen at run time.
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 <dist> <work dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$here/../../scripts
dist=$1
mkdir -p "$2"
work=$(cd "$2" && pwd)
python=/usr/bin/python3
for tool in promtool prometheus prometheus-node-exporter; do
  command -v "$tool" >/dev/null || { echo "fleet: $tool is not installed (scripts/setup.sh --test installs it)" >&2; exit 1; }
done
exec 9>"$work.lock"
flock 9

export ZERV_WINEPREFIX=$work/prefix ZERV_WINEARCH=win32 ZERV_DIST_DIR=$dist ZERV_BAG_DIR=$work/bag
memory=201326592 # 192 MiB
speed=38400
# A printer whose name needs the format's escapes and, in the ANSI code page, a character outside ASCII.
printer='Büro "Laser" \\srv\q'
deadline=$((SECONDS + 240))

pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$scripts/wine-session.sh" stop
  exit $status
}
trap finish EXIT
fail() { echo "fleet: $*" >&2; exit 1; }
free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Whether something still accepts connections on the loopback port.
listening() { "$python" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
wine_quiet() { "$scripts/wine-run.sh" "$@" </dev/null >/dev/null 2>&1; }

rm -rf "$work/run" "$work/textfile" "$work/data"
mkdir -p "$work/run" "$work/textfile" "$work/data"
"$scripts/wine-session.sh" stop
"$scripts/wine-session.sh" ensure

# COM1: a pty held open at the known speed. Wine builds its port devices when a session starts.
"$python" "$here/../ports/hold_pty.py" "$speed" "$work/run/pty" </dev/null >/dev/null 2>&1 &
pids+=($!)
until [ -f "$work/run/pty" ]; do
  kill -0 "${pids[0]}" 2>/dev/null || fail "the pty holder ended"
  [ $SECONDS -lt $deadline ] || fail "no pty"
  sleep 0.1
done
wine_quiet reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$(cat "$work/run/pty")" /f
# The printer from a file of the registry editor's Unicode form, so that no code page stands between.
"$python" - "$printer" "$work/run/printer.reg" <<'PY'
import sys
name = sys.argv[1].replace("\\", "\\\\").replace('"', '\\"')
key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Fleet"
text = f'Windows Registry Editor Version 5.00\r\n\r\n[{key}]\r\n"Name"="{name}"\r\n"Port"="LPT1:"\r\n"Printer Driver"="Generic"\r\n'
open(sys.argv[2], "w", encoding="utf-16", newline="").write(text)
PY
wine_quiet regedit /S "Z:${work//\//\\}\\run\\printer.reg"
"$scripts/wine-session.sh" stop

# The display adapter's memory, in the device key that Wine's video device map names; the map is
# volatile and made by the first display context of a session, which a video-only run opens.
run_with_planted_memory() {
  "$scripts/wine-session.sh" start
  mkdir -p "$work/run/prime"
  wine_quiet reg add 'HKLM\SOFTWARE\Varnox\Tesmar\Parameters' /v DMIPATH /t REG_SZ /d "Z:${work//\//\\}\\run\\prime" /f
  wine_quiet "$dist/gathhost.exe" --only VideoSubsys
  local key
  key=$("$scripts/wine-run.sh" reg query 'HKLM\HARDWARE\DEVICEMAP\VIDEO' /v '\Device\Video0' </dev/null 2>/dev/null |
        tr -d '\r' | sed -n 's/.*REG_SZ *\\Registry\\Machine\\\(.*\)$/HKLM\\\1/p')
  [ -n "$key" ] || fail "Wine's video device map names no device key"
  wine_quiet reg add "$key" /v HardwareInformation.MemorySize /t REG_DWORD /d "$memory" /f
  timeout 120 "$scripts/run-main.sh" "$@" </dev/null
}

run_with_planted_memory --json >"$work/run/report.json" 2>"$work/run/report.err" ||
  { cat "$work/run/report.err" >&2; fail "run-main.sh --json failed"; }
run_with_planted_memory --prometheus >"$work/run/zerv.prom" 2>"$work/run/prometheus.err" ||
  { cat "$work/run/prometheus.err" >&2; fail "run-main.sh --prometheus failed"; }
"$python" "$here/check_report.py" "$here/../../docs/gathhost-report.schema.json" "$work/run/report.json" >/dev/null ||
  fail "the --json report breaks its schema: $("$python" "$here/check_report.py" "$here/../../docs/gathhost-report.schema.json" "$work/run/report.json")"

# What the packets hold, read from their raw bytes: the video packet's memory word at 16, COM1's rate
# at 92 of the port packet.
read -r packet_memory packet_baud < <("$python" - "$work/run/report.json" <<'PY'
import json, struct, sys
report = json.load(open(sys.argv[1]))
raw = {g["name"]: bytes.fromhex(g["raw"]) for g in report["gatherers"]}
print(struct.unpack_from("<I", raw["VideoSubsys"], 16)[0], struct.unpack_from("<I", raw["IOPorts"], 92)[0])
PY
)
[ "$packet_memory" = "$memory" ] || fail "the video packet holds $packet_memory bytes of memory, not the planted $memory"
[ "$packet_baud" = "$speed" ] || fail "the port packet holds $packet_baud baud for COM1, not the pty's $speed"
grep -qF "zerv_printer_info{printer=\"Büro \\\"Laser\\\" \\\\\\\\srv\\\\q\",port=\"LPT1:\",driver=\"Generic\"} 1" \
  "$work/run/zerv.prom" || fail "the printer's name is not in the exposition as UTF-8 with its escapes"

promtool check metrics <"$work/run/zerv.prom" || fail "promtool check metrics refuses the exposition"

# As the README's scheduled task writes it: the collector reads *.prom only, so the temporary name is
# never read half written.
cp "$work/run/zerv.prom" "$work/textfile/zerv.prom.tmp"
mv "$work/textfile/zerv.prom.tmp" "$work/textfile/zerv.prom"

exporter_port=$(free_port)
prometheus_port=$(free_port)
while [ "$prometheus_port" = "$exporter_port" ]; do prometheus_port=$(free_port); done
prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$work/textfile" --log.level=warn \
  </dev/null >"$work/run/exporter.log" 2>&1 &
pids+=($!)
cat >"$work/run/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: zerv
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
YML
prometheus --config.file="$work/run/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn \
  </dev/null >"$work/run/prometheus.log" 2>&1 &
pids+=($!)

# The value of the query's one series (or of its label), once Prometheus has scraped it; empty until then.
query() {
  "$python" - "$prometheus_port" "$@" <<'PY'
import json, sys, urllib.parse, urllib.request
url = f"http://127.0.0.1:{sys.argv[1]}/api/v1/query?" + urllib.parse.urlencode({"query": sys.argv[2]})
try:
    answer = json.load(urllib.request.urlopen(url, timeout=5))
except OSError:
    sys.exit(0)
result = answer["data"]["result"] if answer.get("status") == "success" else []
if len(result) == 1:
    print(result[0]["metric"][sys.argv[3]] if len(sys.argv) > 3 else result[0]["value"][1])
PY
}
wait_for() {
  local value=
  until value=$(query "$@") && [ -n "$value" ]; do
    for pid in "${pids[@]:1}"; do kill -0 "$pid" 2>/dev/null || { cat "$work/run/exporter.log" "$work/run/prometheus.log" >&2; fail "the exporter or Prometheus ended"; }; done
    [ $SECONDS -lt $deadline ] || fail "Prometheus has no answer to $1"
    sleep 0.5
  done
  echo "$value"
}
got_memory=$(wait_for 'zerv_video_memory_bytes{job="zerv"}')
got_baud=$(wait_for 'zerv_serial_port_speed_baud{job="zerv",port="COM1"}')
got_error=$(wait_for 'node_textfile_scrape_error{job="zerv"}')
got_info=$(wait_for 'zerv_gatherer_init_success{job="zerv",gatherer="VideoSubsys"}')
got_printer=$(wait_for 'zerv_printer_info{job="zerv",port="LPT1:"}' printer)
[ "$got_memory" = "$memory" ] || fail "Prometheus says the video memory is $got_memory, the packet $memory"
[ "$got_baud" = "$speed" ] || fail "Prometheus says COM1 runs at $got_baud baud, the packet $speed"
[ "$got_error" = 0 ] || fail "the textfile collector could not read the file"
[ "$got_info" = 1 ] || fail "Prometheus says the video gatherer's SING_Init failed"
[ "$got_printer" = "$printer" ] || fail "Prometheus names the printer $got_printer, not $printer"

# Ended here, not only by the trap: nothing may be left listening on the ports.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
for port in "$exporter_port" "$prometheus_port"; do
  if listening "$port"; then fail "something still listens on 127.0.0.1:$port"; fi
done
echo "fleet: Prometheus on 127.0.0.1:$prometheus_port scraped the node exporter on 127.0.0.1:$exporter_port:" \
  "zerv_video_memory_bytes $got_memory, zerv_serial_port_speed_baud{port=\"COM1\"} $got_baud, as the packets hold"

#!/usr/bin/env bash
# The package as an administrator meets it, in a fresh Wine prefix of the package's own kind: built by
# CPack as make package builds it, its checksum checked, unpacked, installed with install.cmd under
# Wine's cmd, the installed gathhost.exe run from elsewhere, installed again (nothing changes), then
# uninstall.cmd and uninstall.cmd /purge.
#   run_package_test.sh <CPackConfig.cmake> <work dir> <package name> [FOLDER]
# FOLDER is the install folder to give install.cmd (Windows form); without it the default is used.
# Environment: ZERV_WINEPREFIX (the test's prefix; the template lies beside it), ZERV_WINEARCH; ZERV_CPACK
# and ZERV_CMAKE, the build's own cpack and cmake.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 <CPackConfig.cmake> <work dir> <package name> [FOLDER]" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
config=$1 work=$2 name=$3 folder=${4:-}
: "${ZERV_WINEPREFIX:?ZERV_WINEPREFIX names the test prefix}"
export ZERV_WINEARCH=${ZERV_WINEARCH:-win32}
mkdir -p "$(dirname "$ZERV_WINEPREFIX")"
prefix=$(cd "$(dirname "$ZERV_WINEPREFIX")" && pwd)/$(basename "$ZERV_WINEPREFIX")
export ZERV_WINEPREFIX=$prefix
# The pristine prefix that the build's fresh prefixes are copied from, shared with the ports test.
template=$(dirname "$prefix")/wineprefix-template
if [ "$ZERV_WINEARCH" = win64 ]; then bits=64; other=32; else bits=32; other=64; fi

exec 9>"$prefix.lock"
flock 9

fail() { echo "package_test ($name): $*" >&2; exit 1; }

# The package, into the test's own directory so that a make package beside it is not disturbed.
rm -rf "$work"
mkdir -p "$work/elsewhere"
"${ZERV_CPACK:-cpack}" --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
zip=$work/out/$name.zip
[ -f "$zip" ] || fail "cpack made no $name.zip"
[ "$(cat "$zip.sha256")" = "$(cd "$work/out" && sha256sum "$name.zip")" ] || fail "$name.zip.sha256 does not hold the ZIP's SHA-256 and name"
(cd "$work/out" && sha256sum --check --quiet "$name.zip.sha256") || fail "the ZIP does not match $name.zip.sha256"
mkdir "$work/unpacked"
(cd "$work/unpacked" && "${ZERV_CMAKE:-cmake}" -E tar xf "$zip")
package=$work/unpacked/$name
installed_files="ZERVGATH.DLL ZERVHOST.DLL ZERVSINF.DLL ZERVTEXT.DLL driver_service.exe gathhost.exe tools/bagtool.exe zervdrv.sys"
expected=$(printf '%s\n' $installed_files LICENSE.txt README.txt install.cmd uninstall.cmd | sort)
actual=$(cd "$package" && find . -type f -printf '%P\n' | sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") >&2 || true; fail "the ZIP holds other files than expected"; }
cmp -s "$package/LICENSE.txt" "$here/../../LICENSE" || fail "LICENSE.txt is not the repository's LICENSE"

# A fresh prefix: a copy of the pristine one.
"$scripts/wine-template.sh" "$template"
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
fi
rm -rf "$prefix"
cp -a "$template" "$prefix"
"$scripts/wine-session.sh" start
trap '"$scripts/wine-session.sh" stop' EXIT

winpath() { local p=$1; echo "Z:${p//\//\\}"; }
# run OUT COMMAND...: the Windows command's status, its output (CR removed) in $work/OUT.
run() {
  local out=$work/$1; shift
  local status=0
  "$scripts/wine-run.sh" "$@" </dev/null >"$out.raw" 2>&1 || status=$?
  tr -d '\r' <"$out.raw" >"$out"
  return $status
}
expect_status() {
  local want=$1 out=$2; shift 2
  local status=0
  run "$out" "$@" || status=$?
  [ "$status" = "$want" ] || { cat "$work/$out" >&2; fail "$* exited with $status, expected $want"; }
}
expect_output() { grep -qF -- "$2" "$work/$1" || { cat "$work/$1" >&2; fail "no \"$2\" in the output of $1"; }; }

key='HKLM\SOFTWARE\Varnox\Tesmar\Parameters'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\zervdrv'
# dmipath VIEW: the value, empty when there is none.
dmipath() {
  { "$scripts/wine-run.sh" reg query "$key" /v DMIPATH /reg:$1 </dev/null 2>/dev/null || true; } |
    tr -d '\r' | sed -n 's/^ *DMIPATH *REG_SZ *//p'
}
key_exists() { "$scripts/wine-run.sh" reg query "$1" /reg:$bits </dev/null >/dev/null 2>&1; }

if [ -n "$folder" ]; then
  target_win=$folder
  install_args=("$folder")
else
  target_win='C:\Program Files\Varnox\Tesmar\Plugins'
  install_args=()
fi
target=$("$scripts/wine-run.sh" winepath -u "$target_win" </dev/null 2>/dev/null | tr -d '\r')
target=${target%/}
[ -n "$target" ] || fail "winepath gave no Unix path for $target_win"
package_win=$(winpath "$package")
install_cmd=$(winpath "$package/install.cmd")
uninstall_cmd=$(winpath "$package/uninstall.cmd")

# Before anything: an incomplete package and a wrong option change nothing and say why.
cp -a "$package" "$work/incomplete"
rm "$work/incomplete/ZERVSINF.DLL"
expect_status 3 incomplete.txt cmd /c "$(winpath "$work/incomplete/install.cmd")" "${install_args[@]}"
expect_output incomplete.txt "missing from the package: ZERVSINF.DLL"
expect_status 2 bad-option.txt cmd /c "$install_cmd" /nodriverr
expect_output bad-option.txt "unknown option /nodriverr"
[ ! -e "$target" ] || fail "a failed install left $target"
[ -z "$(dmipath $bits)" ] || fail "a failed install set DMIPATH"
key_exists "$service_key" && fail "a failed install created the driver service"

# The install, from the package's folder named by path, the current directory elsewhere.
cd "$work/elsewhere"
expect_status 0 install-1.txt cmd /c "$install_cmd" "${install_args[@]}"
expect_output install-1.txt "set DMIPATH to $target_win in the $bits-bit registry view"
expect_output install-1.txt "started the zervdrv driver"
expect_output install-1.txt "[0] Keyboard"
expect_output install-1.txt "install: done,"
for f in $installed_files; do
  cmp -s "$package/$f" "$target/$f" || fail "$f was not installed as the package has it"
done
[ "$(dmipath $bits)" = "$target_win" ] || fail "DMIPATH in the $bits-bit view is '$(dmipath $bits)', not $target_win"
if [ $bits = 64 ]; then
  [ -z "$(dmipath $other)" ] || fail "DMIPATH was set in the $other-bit view as well"
fi
expect_status 0 driver-status.txt "$target_win\\driver_service.exe" status
expect_output driver-status.txt running

# The installed host simulator, from the current directory elsewhere: every gatherer, the driver
# answering, the bag where DMIPATH says.
run report.json "$target_win\\gathhost.exe" --json || { cat "$work/report.json" >&2; fail "the installed gathhost.exe failed"; }
python3 - "$work/report.json" "$target_win\\ZERVDMI.BAG" <<'PY' || fail "the installed gathhost.exe's report is not what it should be"
import json, sys
text = open(sys.argv[1]).read()
report = json.loads(text[text.index("{"):text.rindex("}") + 1])
problems = []
names = [g["name"] for g in report["gatherers"]]
if names != ["Keyboard", "VideoSubsys", "IOPorts", "MouseData", "PrinterData"]:
    problems.append("gatherers %s" % names)
if report["warnings"]:
    problems.append("warnings %s" % report["warnings"])
ports = next(g for g in report["gatherers"] if g["name"] == "IOPorts")
if not ports["packet"] or ports["packet"]["driverAnswered"] is not True:
    problems.append("the driver did not answer")
bag = report["dmi"]["bagFile"]
if not bag["written"] or bag["path"].lower() != sys.argv[2].lower():
    problems.append("bag file %s" % bag)
for p in problems:
    print("package_test:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
[ -s "$target/ZERVDMI.BAG" ] || fail "no bag file at $target/ZERVDMI.BAG"
[ ! -e "$work/elsewhere/ZERVDMI.BAG" ] || fail "a bag file was written in the current directory"
expect_status 0 bag-check.txt "$target_win\\tools\\bagtool.exe" check "$target_win\\ZERVDMI.BAG"
expect_output bag-check.txt ": ok"

# Again: nothing changes. The bag is the library's own data, rewritten by the smoke test.
snapshot() {
  (cd "$target" && find . -path ./ZERVDMI.BAG -prune -o -type f -printf '%P %s %T@\n' -o -printf '%P %y\n' | sort)
  dmipath 32; dmipath 64
  "$scripts/wine-run.sh" reg query "$service_key" </dev/null 2>/dev/null | tr -d '\r'
  "$scripts/wine-run.sh" "$target_win\\driver_service.exe" status </dev/null 2>&1 | tr -d '\r'
}
snapshot >"$work/before.txt"
expect_status 0 install-2.txt cmd /c "$install_cmd" "${install_args[@]}"
expect_output install-2.txt "install: nothing to change"
snapshot >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >&2 || fail "the second install changed the installation"
cp "$target/ZERVDMI.BAG" "$work/bag-before-uninstall"

# Uninstalled: the service, the value, the keys it leaves empty and the files are gone; the bag stays.
uninstall_args=("${install_args[@]}")
expect_status 0 uninstall.txt cmd /c "$uninstall_cmd" "${uninstall_args[@]}"
expect_output uninstall.txt "stopped and deleted the zervdrv driver service"
expect_output uninstall.txt "kept the DMI bag file"
key_exists "$service_key" && fail "the driver service is still there"
[ -z "$(dmipath 32)$(dmipath 64)" ] || fail "DMIPATH is still there"
key_exists 'HKLM\SOFTWARE\Varnox' && fail "the keys install.cmd made are still there"
[ "$(cd "$target" && find . -mindepth 1 -printf '%P\n')" = ZERVDMI.BAG ] ||
  fail "uninstall left more than the bag: $(cd "$target" && find . -mindepth 1 -printf '%P ')"
cmp -s "$work/bag-before-uninstall" "$target/ZERVDMI.BAG" || fail "uninstall changed the bag"

expect_status 0 purge.txt cmd /c "$uninstall_cmd" "${uninstall_args[@]}" /purge
expect_output purge.txt "removed $target_win\\ZERVDMI.BAG"
[ ! -e "$target" ] || fail "uninstall /purge left $target"
if [ -z "$folder" ]; then
  [ ! -e "$prefix/drive_c/Program Files/Varnox" ] || fail "uninstall /purge left the empty Varnox folder"
fi
# A machine with settings of its own: a DMIPATH and another value of the host's, a zervdrv service of
# another installation. install.cmd refuses that service, then with /nodmipath /nodriver leaves both;
# uninstall.cmd leaves them too, and the key that holds them.
host_bags='C:\host bags'
mkdir -p "$prefix/drive_c/host bags" "$prefix/drive_c/other install"
cp "$package/zervdrv.sys" "$prefix/drive_c/other install/"
reg_quiet() { "$scripts/wine-run.sh" reg "$@" </dev/null >/dev/null 2>&1; }
reg_quiet add "$key" /v DMIPATH /t REG_SZ /d "$host_bags" /f /reg:$bits || fail "cannot set the host's DMIPATH"
reg_quiet add "$key" /v Other /t REG_SZ /d kept /f /reg:$bits || fail "cannot set the host's other value"
expect_status 0 foreign-service.txt "$package_win\driver_service.exe" install 'C:\other install\zervdrv.sys'
expect_status 1 install-foreign.txt cmd /c "$install_cmd" "${install_args[@]}" /nodmipath
expect_output install-foreign.txt "belongs to another installation"
expect_status 0 install-own.txt cmd /c "$install_cmd" "${install_args[@]}" /NODMIPATH /nodriver
expect_output install-own.txt "DMIPATH left as it is (/nodmipath)"
expect_output install-own.txt "driver not installed (/nodriver)"
[ -s "$prefix/drive_c/host bags/ZERVDMI.BAG" ] || fail "the smoke test did not write the bag where the host's DMIPATH says"
run report-nodriver.json "$target_win\gathhost.exe" --json || fail "the installed gathhost.exe failed without the driver"
python3 -c '
import json, sys
text = open(sys.argv[1]).read()
report = json.loads(text[text.index("{"):text.rindex("}") + 1])
ports = next(g for g in report["gatherers"] if g["name"] == "IOPorts")["packet"]
sys.exit(0 if ports["driverAnswered"] is False and ports["parallelPortCount"] is None else 1)
' "$work/report-nodriver.json" || fail "without the driver the port gatherer does not report that no driver answered"
expect_status 0 uninstall-own.txt cmd /c "$uninstall_cmd" "${uninstall_args[@]}" /purge
expect_output uninstall-own.txt "left the zervdrv driver service alone"
expect_output uninstall-own.txt "left DMIPATH alone"
[ "$(dmipath $bits)" = "$host_bags" ] || fail "uninstall changed the host's DMIPATH to '$(dmipath $bits)'"
"$scripts/wine-run.sh" reg query "$key" /v Other /reg:$bits </dev/null >/dev/null 2>&1 || fail "uninstall removed the host's other value"
key_exists "$service_key" || fail "uninstall removed the other installation's driver service"
[ -s "$prefix/drive_c/host bags/ZERVDMI.BAG" ] || fail "uninstall /purge removed a bag that is not its folder's"
[ ! -e "$target" ] || fail "uninstall /purge left $target"

# Its server ended, a passed run's prefix goes: a 64-bit one is over a gigabyte. A failed run keeps it.
trap - EXIT
"$scripts/wine-session.sh" stop
rm -rf "$prefix"
echo "package_test: $name.zip ($(stat -c %s "$zip") bytes) installed, run, installed again without a change, uninstalled and purged in a fresh $ZERV_WINEARCH prefix"

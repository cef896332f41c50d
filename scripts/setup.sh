#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing; does nothing when all is present.
#   setup.sh [--test]   --test: also what only make test runs
set -euo pipefail

need_cmds=(cmake make g++ clang++ python3 i686-w64-mingw32-g++-posix i686-w64-mingw32-windres
           x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres wine wineserver)
need_files=(/usr/src/googletest/CMakeLists.txt /usr/include/gtest/gtest.h /usr/include/benchmark/benchmark.h
            /usr/include/sqlite3.h /usr/include/CLI/CLI.hpp /usr/include/nlohmann/json.hpp)
packages=(cmake make g++ clang python3 libclang-rt-14-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64
          googletest libgtest-dev libbenchmark-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev)

missing=0
for c in "${need_cmds[@]}"; do command -v "$c" >/dev/null 2>&1 || missing=1; done
for f in "${need_files[@]}"; do [ -e "$f" ] || missing=1; done
# wine32 is what runs the 32-bit binaries; the wine command alone may be the 64-bit loader.
dpkg -s wine32 >/dev/null 2>&1 || missing=1
# wine64 runs the 64-bit build; beside wine32 it makes 64-bit prefixes that run 32-bit programs too.
dpkg -s wine64 >/dev/null 2>&1 || missing=1
# clang alone does not bring the sanitizer and libFuzzer runtimes.
compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || missing=1
# With --test (make test only): the fleet view's test runs the real Prometheus and node exporter, and
# the report's schema is checked by Debian's validator under Debian's own python3.
test_packages=(prometheus prometheus-node-exporter python3-jsonschema)
test_missing=0
if [ "${1:-}" = --test ]; then
  for c in promtool prometheus prometheus-node-exporter; do command -v "$c" >/dev/null 2>&1 || test_missing=1; done
  /usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1 || test_missing=1
fi
[ "$missing" = 0 ] && [ "$test_missing" = 0 ] && exit 0

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
if [ "$missing" = 1 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${packages[@]}" >/dev/null
fi
if [ "$test_missing" = 1 ]; then
  # The packages would start their services on install; nothing of make test may listen beyond its run
  # (the test starts its own on loopback ports of its choosing), so policy-rc.d forbids that meanwhile.
  guard=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    guard=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${test_packages[@]}" >/dev/null ||
    status=$?
  [ -z "$guard" ] || $SUDO rm -f /usr/sbin/policy-rc.d
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now prometheus prometheus-node-exporter >/dev/null 2>&1 || true
  fi
  exit $status
fi

#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing; does nothing when all is present.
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
[ "$missing" = 0 ] && exit 0

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${packages[@]}" >/dev/null

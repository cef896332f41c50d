#!/bin/sh
# Launcher of the shipped libraries' link (and of the file that speaks to their runtime's thread layer):
# runs the win32 thread model's driver of the same cross compiler (i686-w64-mingw32-g++-posix becomes
# i686-w64-mingw32-g++-win32), so that they take that model's runtime and no winpthreads.
compiler=$1
shift
case $compiler in
  *-posix) exec "${compiler%-posix}-win32" "$@" ;;
  *) exec "$compiler" "$@" ;;
esac

#!/bin/sh
# wine-run.sh ARCH PROGRAM [ARGS...]: runs a Windows program of a cross build under wine.
# ARCH is win32 or win64. The wine prefix is $WINEPREFIX, or else wine-prefix/ in the
# build tree holding PROGRAM (the directory with CMakeCache.txt), created on first use.
# No debug output, no Mono or Gecko installers; console programs need no display.
set -e
arch=$1
shift
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(dirname "$(readlink -f "$1")")
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" != / ] || { echo "wine-run.sh: $1 is not in a build tree; set WINEPREFIX" >&2; exit 2; }
  WINEPREFIX=$dir/wine-prefix
fi
case $arch in
  win32) loader=/usr/lib/wine/wine ;;
  win64) loader=/usr/lib/wine/wine64 ;;
  *) echo "wine-run.sh: ARCH must be win32 or win64" >&2; exit 2 ;;
esac
export WINEPREFIX WINEARCH=$arch
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec "$loader" "$@"

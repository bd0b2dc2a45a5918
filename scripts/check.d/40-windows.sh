# libkavri.dll for 32-bit Windows (the primary target) and 64-bit Windows, cross-built
# with mingw-w64 and tested under wine against the stand-in libusb-1.0.dll: the suites,
# the DLLs' export and import tables, and calls from a Windows program (cdecl stack).
set -euo pipefail
top=$(pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop_wine() { [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

for arch in i686 x86_64; do
  build=$top/build/windows-$arch
  toolchain=$top/cmake/toolchains/mingw-$arch.cmake
  case $arch in i686) wine_arch=win32 ;; x86_64) wine_arch=win64 ;; esac
  echo "--- $arch"

  # GoogleTest from Debian's source package, built with the same toolchain.
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$build/googletest-install" >/dev/null
  cmake --build "$build/googletest" -j "$KAVRI_JOBS" >/dev/null
  cmake --install "$build/googletest" >/dev/null

  # A fresh wine prefix for this run, with a server kept up until the end of the run.
  stop_wine
  export WINEPREFIX=$build/wine-prefix
  rm -rf "$WINEPREFIX"
  "$top/cmake/toolchains/wine-run.sh" "$wine_arch" wineboot -i
  wineserver -w  # until wineboot's server has saved the new prefix and stopped
  wineserver -p  # then one that stays up for the whole run
  # wine's background programs (services.exe, explorer.exe, ...) start with the first
  # program and keep its stdout and stderr open while the server lives: start them now,
  # holding nothing, or test discovery and ctest would wait on pipes that never close.
  "$top/cmake/toolchains/wine-run.sh" "$wine_arch" cmd /c exit </dev/null >/dev/null 2>&1

  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGTest_DIR="$build/googletest-install/lib/cmake/GTest"
  cmake --build "$build" -j "$KAVRI_JOBS"
  ctest --test-dir "$build" --output-on-failure -j "$KAVRI_JOBS"
  stop_wine
done

#!/usr/bin/env bash
# build-windows-kit.sh [OUT]: the Windows kits, kavri-VERSION-windows-x86.zip (32-bit) and
# kavri-VERSION-windows-x64.zip (64-bit), in OUT (default: BUILD_ROOT/windows-kit).
#
# Each holds bin/ (libkavri.dll, libusb-1.0.dll built from Debian's libusb source, kavri.exe),
# include/kavri.h, lib/ (libkavri.def, libkavri.dll.a for MinGW, libkavri.lib for MSVC),
# driver/kavri-winusb.inf, examples/, README-windows.txt, licences/ and source/ (libusb's
# source package, as the LGPL asks). Cross-built with mingw-w64 (scripts/install-deps.sh
# windows); the same sources give the same zip files, byte for byte.
#   KAVRI_BUILD_ROOT=DIR  where it builds (default build/): DIR/windows-i686 and
#                         DIR/windows-x86_64 (a tree configured there already is used as
#                         it is, so stage 40 shares its builds), DIR/libusb-windows
#   KAVRI_JOBS=N          parallel build jobs (default: the CPU count)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=$(realpath -m "${KAVRI_BUILD_ROOT:-$top/build}")
out=$(realpath -m "${1:-$root/windows-kit}")
jobs=${KAVRI_JOBS:-$(nproc)}
windows=$top/packaging/windows
# The one version of everything (CMakeLists.txt, the Python package, debian/changelog).
version=$(head -n 1 "$top/VERSION" | tr -d '[:space:]')
case $version in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "build-windows-kit.sh: VERSION holds '$version', not MAJOR.MINOR.PATCH" >&2; exit 1 ;;
esac
# Every file of the kit dated from the last commit, for zips that do not change by themselves.
epoch=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 315532800)

"$windows/build-libusb.sh" "$root/libusb-windows"
libusb=$root/libusb-windows
libusb_version=$(cat "$libusb/version")

# A text file for Windows: CRLF line ends.
windows_text() { sed -e 's/\r$//' -e 's/$/\r/' "$1" > "$2"; }

mkdir -p "$out"
for arch in i686 x86_64; do
  case $arch in
    i686) kit_arch=x86 machine=i386 bits=32 ;;
    x86_64) kit_arch=x64 machine=i386:x86-64 bits=64 ;;
  esac
  build=$root/windows-$arch
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKAVRI_BUILD_TESTS=OFF >/dev/null
  fi
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    echo "build-windows-kit.sh: $build is not a Release build; remove it or configure it with -DCMAKE_BUILD_TYPE=Release" >&2
    exit 1
  fi
  cmake --build "$build" -j "$jobs" --target kavri kavri-cli >/dev/null

  name=kavri-$version-windows-$kit_arch
  kit=$out/$name
  rm -rf "$kit" "$out/$name.zip"
  # The library, its header, .def and MinGW import library, and kavri.exe: a Release
  # build links them stripped (strip run again would stamp the PE files with the time).
  cmake --install "$build" --prefix "$kit" >/dev/null
  rm -rf "$kit/lib/pkgconfig" "$kit/lib/cmake" "$kit/share"
  # The MSVC import library (COFF short import entries, as lib.exe makes them).
  llvm-dlltool -m "$machine" -d "$kit/lib/libkavri.def" -D libkavri.dll -l "$kit/lib/libkavri.lib"
  cp "$libusb/$arch/libusb-1.0.dll" "$kit/bin/"

  mkdir -p "$kit/driver" "$kit/examples" "$kit/licences" "$kit/source/libusb"
  windows_text "$windows/kavri-winusb.inf" "$kit/driver/kavri-winusb.inf"
  for example in list_instruments.c acquire.c; do
    windows_text "$top/examples/$example" "$kit/examples/$example"
  done
  for example in "$windows"/examples/*; do
    windows_text "$example" "$kit/examples/$(basename "$example")"
  done
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$kit_arch/g" -e "s/@BITS@/$bits/g" \
      -e "s/@LIBUSB_VERSION@/$libusb_version/g" "$windows/README-windows.txt" > "$kit/README-windows.txt.lf"
  windows_text "$kit/README-windows.txt.lf" "$kit/README-windows.txt" && rm "$kit/README-windows.txt.lf"
  windows_text "$libusb/COPYING.libusb" "$kit/licences/libusb-LGPL-2.1.txt"
  windows_text "$libusb/copyright.libusb" "$kit/licences/libusb-copyright.txt"
  # Linked into libkavri.dll and kavri.exe: the mingw-w64 runtime with winpthreads, and
  # GCC's runtime (libgcc, libstdc++; GPL with the runtime library exception).
  windows_text "/usr/share/doc/mingw-w64-$(echo $arch | tr _ -)-dev/copyright" "$kit/licences/mingw-w64-runtime.txt"
  windows_text /usr/share/doc/gcc-mingw-w64-base/copyright "$kit/licences/gcc-runtime.txt"
  cp "$libusb"/source/* "$kit/source/libusb/"

  find "$kit" -exec touch -h -d "@$epoch" {} +
  (cd "$out" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q "$name.zip" -@)
  echo "$out/$name.zip"
done

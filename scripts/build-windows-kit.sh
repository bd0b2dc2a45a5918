#!/usr/bin/env bash
# build-windows-kit.sh [OUT]: the Windows kits, kavri-VERSION-windows-x86.zip (32-bit) and
# kavri-VERSION-windows-x64.zip (64-bit), and their installers kavri-VERSION-windows-x86.msi
# and kavri-VERSION-windows-x64.msi, in OUT (default: BUILD_ROOT/windows-kit).
#
# Each kit holds bin/ (libkavri.dll, the session library libkavri_session.dll,
# libusb-1.0.dll built from Debian's libusb source, kavri.exe), include/ (kavri.h,
# kavri_session.h), lib/ (for each library its .def, .dll.a for MinGW and .lib for MSVC;
# cmake/kavri/ the CMake package), driver/kavri-winusb.inf, python/ (the Python package
# as a wheel with the three DLLs), dotnet/Kavri.dll (built with mcs), examples/, docs/
# (the user guides), README-windows.txt, licences/, source/ (libusb's source package, as
# the LGPL asks) and SHA256SUMS.txt. Cross-built with mingw-w64 (scripts/install-deps.sh
# windows); the same sources give the same zip files, byte for byte. VERSION gives the
# version of every part. The installers are made with msitools' wixl (packaging/windows/make-msi.sh).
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
# The .NET assembly: AnyCPU, the same in both kits.
"$top/bindings/dotnet/build.sh" "$out/dotnet-build" >/dev/null
# The driver file's date: the last commit's, as every file's in the kit.
driver_date=$(date -u -d "@$epoch" +%m/%d/%Y)
for arch in i686 x86_64; do
  case $arch in
    i686) kit_arch=x86 machine=i386 bits=32 wheel_platform=win32 ;;
    x86_64) kit_arch=x64 machine=i386:x86-64 bits=64 wheel_platform=win_amd64 ;;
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
  cmake --build "$build" -j "$jobs" --target kavri kavri_session kavri-cli >/dev/null

  name=kavri-$version-windows-$kit_arch
  kit=$out/$name
  rm -rf "$kit" "$out/$name.zip" "$out/$name.msi" "$out/msi-$kit_arch"
  # The libraries, their headers, .def files and MinGW import libraries, and kavri.exe: a
  # Release build links them stripped (strip run again would stamp the PE files with the time).
  cmake --install "$build" --prefix "$kit" >/dev/null
  rm -rf "$kit/lib/pkgconfig" "$kit/share" "$kit"/lib/cmake/kavri/kavriTargets*.cmake
  # The CMake package: the kit's own kavriConfig.cmake (the import library of either
  # compiler, the kit found where it lies) beside the version file, which refuses the
  # other bitness.
  windows_text "$windows/kavriConfig.cmake" "$kit/lib/cmake/kavri/kavriConfig.cmake"
  # The MSVC import libraries (COFF short import entries, as lib.exe makes them).
  for library in libkavri libkavri_session; do
    llvm-dlltool -m "$machine" -d "$kit/lib/$library.def" -D "$library.dll" -l "$kit/lib/$library.lib"
  done
  cp "$libusb/$arch/libusb-1.0.dll" "$kit/bin/"

  mkdir -p "$kit/driver" "$kit/examples" "$kit/docs" "$kit/licences" "$kit/source/libusb" "$kit/python" "$kit/dotnet"
  # The driver file for the models the simulator presents; kavri driver-inf writes one
  # for whatever is plugged in.
  sed -e "s|@DRIVER_DATE@|$driver_date|" -e "s|@DRIVER_VERSION@|$version.0|" \
      -e '/^@DEVICES@$/c\
%Zelto%   = Kavri_Install, USB\\VID_088D\&PID_5A10\
%Ocean%   = Kavri_Install, USB\\VID_2F4B\&PID_4010' \
      "$windows/kavri-winusb.inf.in" > "$kit/driver/kavri-winusb.inf.lf"
  windows_text "$kit/driver/kavri-winusb.inf.lf" "$kit/driver/kavri-winusb.inf" && rm "$kit/driver/kavri-winusb.inf.lf"
  for example in list_instruments.c acquire.c; do
    windows_text "$top/examples/$example" "$kit/examples/$example"
  done
  for example in "$windows"/examples/*; do
    windows_text "$example" "$kit/examples/$(basename "$example")"
  done
  # The guides kavri.exe's --help and the README point at (Markdown, as in the source).
  for doc in kavri-cli.md file-formats.md errors.md calibrate.md python.md; do
    windows_text "$top/docs/$doc" "$kit/docs/$doc"
  done
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$kit_arch/g" -e "s/@BITS@/$bits/g" \
      -e "s/@LIBUSB_VERSION@/$libusb_version/g" -e "s/@WHEEL_PLATFORM@/$wheel_platform/g" \
      "$windows/README-windows.txt" > "$kit/README-windows.txt.lf"
  windows_text "$kit/README-windows.txt.lf" "$kit/README-windows.txt" && rm "$kit/README-windows.txt.lf"

  windows_text "$top/LICENSE" "$kit/licences/libkavri-MIT.txt"
  # Inside kavri.exe: the header-only CLI11 and nlohmann-json (the latter in
  # libkavri_session.dll too), as Debian ships them.
  windows_text /usr/share/doc/libcli11-dev/copyright "$kit/licences/CLI11.txt"
  windows_text /usr/share/doc/nlohmann-json3-dev/copyright "$kit/licences/nlohmann-json.txt"
  windows_text "$libusb/COPYING.libusb" "$kit/licences/libusb-LGPL-2.1.txt"
  windows_text "$libusb/copyright.libusb" "$kit/licences/libusb-copyright.txt"
  # Linked into the DLLs and kavri.exe: the mingw-w64 runtime with winpthreads, and
  # GCC's runtime (libgcc, libstdc++; GPL with the runtime library exception).
  windows_text "/usr/share/doc/mingw-w64-$(echo $arch | tr _ -)-dev/copyright" "$kit/licences/mingw-w64-runtime.txt"
  windows_text /usr/share/doc/gcc-mingw-w64-base/copyright "$kit/licences/gcc-runtime.txt"
  cp "$libusb"/source/* "$kit/source/libusb/"

  # The Python package with the three DLLs, and the .NET assembly.
  python3 "$windows/make-wheel.py" "$top/bindings/python/kavri" "$version" "$wheel_platform" "$epoch" \
    "$kit/python" "$kit/bin/libkavri.dll" "$kit/bin/libkavri_session.dll" "$kit/bin/libusb-1.0.dll" >/dev/null
  cp "$out/dotnet-build/Kavri.dll" "$kit/dotnet/"

  find "$kit" -exec touch -h -d "@$epoch" {} +
  (cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum) > "$out/$name.sums"
  windows_text "$out/$name.sums" "$kit/SHA256SUMS.txt" && rm "$out/$name.sums"
  touch -h -d "@$epoch" "$kit/SHA256SUMS.txt" "$kit"
  (cd "$out" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q "$name.zip" -@)
  echo "$out/$name.zip"

  "$windows/make-msi.sh" "$kit" "$out/$name.msi" "$version" "$kit_arch"
  echo "$out/$name.msi"
done

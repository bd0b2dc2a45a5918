# libkavri.dll for 32-bit Windows (the primary target) and 64-bit Windows, cross-built
# with mingw-w64 and tested under wine against the stand-in libusb-1.0.dll: the suites,
# the DLLs' export and import tables, and calls from a Windows program (cdecl stack).
# Then the Windows kits made from the same (Release) builds, checked and run under wine.
set -euo pipefail
top=$(pwd)
root=$(realpath -m "${KAVRI_BUILD_ROOT:-build}")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop_wine() { [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT

for arch in i686 x86_64; do
  build=$root/windows-$arch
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

  # Release, as the kit ships it: the kit script builds on this tree.
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DGTest_DIR="$build/googletest-install/lib/cmake/GTest"
  cmake --build "$build" -j "$KAVRI_JOBS"
  ctest --test-dir "$build" --output-on-failure -j "$KAVRI_JOBS"
  stop_wine
done

# --- The Windows kits (scripts/build-windows-kit.sh) from the Release builds above: their
# contents, exports and imports, the MSVC import library, then kavri.exe, the C example and
# a program linked with libkavri.lib run under wine from the unpacked 32-bit kit, with
# the stand-in libusb-1.0.dll (simulated instruments on its bus) in place of the bundled one.
KAVRI_BUILD_ROOT=$root "$top/scripts/build-windows-kit.sh" "$root/windows-kit"
version=$(sed -n 's/^project(libkavri VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
for arch in i686 x86_64; do
  case $arch in i686) kit_arch=x86 ;; x86_64) kit_arch=x64 ;; esac
  "$top/packaging/windows/check-kit.sh" "$root/windows-kit/kavri-$version-windows-$kit_arch.zip" "$arch" \
    "$root/windows-$arch/generated/export-names.txt"
done

run=$root/windows-kit/run-x86
rm -rf "$run"
cp -r "$root/windows-kit/unpacked-i686/kavri-$version-windows-x86" "$run"
cp "$root/windows-i686/bin/sim/libusb-1.0.dll" "$run/bin/libusb-1.0.dll"
i686-w64-mingw32-gcc -O2 -I"$run/include" "$run/examples/list_instruments.c" -L"$run/lib" -lkavri \
  -o "$run/bin/list_instruments.exe"
cp "$root/windows-kit/unpacked-i686/msvc/open_all.exe" "$run/bin/"
export WINEPREFIX=$root/windows-i686/wine-prefix
wineserver -p
wine_x86() { (cd "$run/bin" && "$top/cmake/toolchains/wine-run.sh" win32 "$@" </dev/null | tr -d '\r'); }
expect() {  # expect WHAT TEXT PATTERN: TEXT must match the extended regular expression
  grep -Eq "$3" <<<"$2" || { echo "40-windows: $1: no match for '$3' in:" >&2; echo "$2" >&2; exit 1; }
}
listing=$(wine_x86 ./kavri.exe list)
expect "kavri list" "$listing" '^0  zelto  ZT-UVN-2048  ZT24A0117  2048 pixels'
expect "kavri list" "$listing" '^2  ocean  QS2018  S10432  2048 pixels'
[ "$(wc -l <<<"$listing")" = 3 ] || { echo "40-windows: kavri list: not 3 lines: $listing" >&2; exit 1; }
expect "kavri --help" "$(wine_x86 ./kavri.exe --help)" 'Not in this Windows build: --hdf5'
wine_x86 ./kavri.exe acquire --all --csv spectra.csv --jsonl spectra.jsonl --jcamp spectra.jdx >/dev/null
# One header line and one row per pixel of each of the three instruments.
[ "$(wc -l < "$run/bin/spectra.csv")" = $((1 + 3 * 2048)) ] || { echo "40-windows: spectra.csv has $(wc -l < "$run/bin/spectra.csv") lines" >&2; exit 1; }
# The instruments acquire at once: their rows come in any order, 2048 of each.
for row_start in 0,ZT-UVN-2048,ZT24A0117, 1,ZT-UVN-2048,ZT24A0118, 2,QS2018,S10432,; do
  [ "$(grep -c "^$row_start" "$run/bin/spectra.csv")" = 2048 ] \
    || { echo "40-windows: spectra.csv has not 2048 rows starting $row_start" >&2; exit 1; }
done
[ "$(wc -l < "$run/bin/spectra.jsonl")" = 3 ] || { echo "40-windows: spectra.jsonl is not 3 lines" >&2; exit 1; }
expect "spectra.jdx" "$(cat "$run/bin/spectra.jdx")" '##END='
# The wide CSV is written whole and renamed over the file: a second run replaces the
# file that is there (which a plain rename refuses on Windows) and leaves no partial file.
wine_x86 ./kavri.exe acquire -i 2 --csv-wide wide.csv >/dev/null
first=$(grep '^# started' "$run/bin/wide.csv")
wine_x86 ./kavri.exe acquire -i 2 --csv-wide wide.csv >/dev/null
second=$(grep '^# started' "$run/bin/wide.csv")
[ -n "$second" ] && [ "$first" != "$second" ] && ! ls "$run/bin" | grep -q partial \
  || { echo "40-windows: wide.csv not replaced by the second run" >&2; exit 1; }
expect "list_instruments.exe" "$(wine_x86 ./list_instruments.exe)" 'opened 2 zelto and 1 Ocean-compatible'
status=0
wine_x86 ./open_all.exe >/dev/null || status=$?
[ "$status" = 2 ] || { echo "40-windows: the program linked with libkavri.lib answered $status, not 2 instruments" >&2; exit 1; }
echo "40-windows: kavri.exe, the C example and an MSVC-linked program ran from the x86 kit under wine"

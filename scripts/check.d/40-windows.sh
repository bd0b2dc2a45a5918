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

# --- The Windows kits and installers (scripts/build-windows-kit.sh) from the Release builds
# above: their contents (check-kit.sh), the installers' tables and files, then, from each
# unpacked kit under wine, with the stand-in libusb-1.0.dll (simulated instruments on its
# bus) in place of the bundled one: the README's commands as they stand, files named in
# other scripts, a wide CSV held locked mid-run, the driver file for the bus, the C
# example and a session library program built through the kit's CMake package, a program
# linked with libkavri.lib, and the wheel installed with pip. Both kits must write the
# same spectra.
version=$(head -n 1 "$top/VERSION" | tr -d '[:space:]')
[ -n "$version" ] || { echo "40-windows: VERSION is empty" >&2; exit 1; }
KAVRI_BUILD_ROOT=$root "$top/scripts/build-windows-kit.sh" "$root/windows-kit"
kits=$root/windows-kit
fail() { echo "40-windows: $*" >&2; exit 1; }
expect() {  # expect WHAT TEXT PATTERN: TEXT must match the extended regular expression
  grep -Eq "$3" <<<"$2" || { echo "40-windows: $1: no match for '$3' in:" >&2; echo "$2" >&2; exit 1; }
}
# Wine hands the programs their arguments decoded as UTF-8.
export LC_ALL=C.UTF-8

for arch in i686 x86_64; do
  case $arch in
    i686) kit_arch=x86 wine_arch=win32 upgrade_code=92bfa278-bc68-4066-b944-4bab9073ffb5 ;;
    x86_64) kit_arch=x64 wine_arch=win64 upgrade_code=05ebb02a-2869-408a-898a-cd7e823f967a ;;
  esac
  name=kavri-$version-windows-$kit_arch
  echo "--- $name"
  [ -f "$kits/$name.zip" ] && [ -f "$kits/$name.msi" ] || fail "no $name.zip or $name.msi"
  "$top/packaging/windows/check-kit.sh" "$kits/$name.zip" "$arch" "$root/windows-$arch/generated/export-names.txt" \
    "$version" "$root/windows-$arch/session/export-names.txt"
  kit=$kits/unpacked-$arch/$name

  # The installer: its version and upgrade code, every file of the kit under Program
  # Files\kavri, the Start-menu entries, the PATH entry and the actions that apply it.
  msi=$kits/$name.msi
  properties=$(msiinfo export "$msi" Property | tr -d '\r')
  expect "$name.msi" "$properties" "^ProductVersion	$version\$"
  expect "$name.msi" "$properties" "^UpgradeCode	\\{$upgrade_code\\}\$"
  expect "$name.msi upgrade" "$(msiinfo export "$msi" Upgrade | tr -d '\r')" "^\\{${upgrade_code^^}\\}		$version	"
  expect "$name.msi PATH" "$(msiinfo export "$msi" Environment | tr -d '\r')" '^PathBin	=-\*PATH	\[~\];\[INSTALLDIR\]bin	PathEntry$'
  sequence=$(msiinfo export "$msi" InstallExecuteSequence | tr -d '\r')
  for action in WriteEnvironmentStrings RemoveEnvironmentStrings RemoveExistingProducts; do
    expect "$name.msi sequence" "$sequence" "^$action	"
  done
  [ "$(msiinfo export "$msi" Shortcut | tr -d '\r' | tail -n +4 | wc -l)" = 3 ] || fail "$name.msi: not 3 Start-menu entries"
  rm -rf "$kits/msiextract-$arch" && mkdir -p "$kits/msiextract-$arch"
  diff <(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) \
       <(msiextract -C "$kits/msiextract-$arch" "$msi" | sed -E 's,^(Program Files/)?kavri/,,' | LC_ALL=C sort) \
    || fail "$name.msi does not hold exactly the kit's files in Program Files\\kavri"
  extracted=$(find "$kits/msiextract-$arch" -type d -name kavri | head -n 1)
  for file in bin/kavri.exe bin/libkavri.dll bin/libkavri_session.dll dotnet/Kavri.dll; do
    cmp -s "$kit/$file" "$extracted/$file" || fail "$name.msi's $file differs from the kit's"
  done

  # The kit where the README puts it: C:\kavri-VERSION-windows-ARCH.
  export WINEPREFIX=$root/windows-$arch/wine-prefix
  wineserver -p
  drive_c=$WINEPREFIX/drive_c
  run=$drive_c/$name
  rm -rf "$run" && cp -r "$kit" "$run"
  cp "$root/windows-$arch/bin/sim/libusb-1.0.dll" "$run/bin/libusb-1.0.dll"
  wine_run() { (cd "$run/bin" && "$top/cmake/toolchains/wine-run.sh" "$wine_arch" "$@" </dev/null | tr -d '\r'); }

  # Installed, replaced by a newer version (the same kit, the patch number one higher),
  # and removed: the files and the PATH entry come, one version stays listed, and
  # nothing is left behind.
  newer=$(awk -F. '{ print $1 "." $2 "." $3 + 1 }' <<<"$version")
  "$top/packaging/windows/make-msi.sh" "$kit" "$kits/newer-$kit_arch.msi" "$newer" "$kit_arch"
  msiexec_run() { (cd "$kits" && "$top/cmake/toolchains/wine-run.sh" "$wine_arch" msiexec "$@" /qn); }
  listed() {
    "$top/cmake/toolchains/wine-run.sh" "$wine_arch" reg query \
      'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
      sed -n 's/^ *DisplayName *REG_SZ *\(libkavri .*\)$/\1/p'
  }
  msiexec_run /i "$name.msi"
  installed=$drive_c/Program\ Files/kavri
  [ -f "$installed/bin/kavri.exe" ] || fail "$name.msi installed no bin\\kavri.exe"
  path_value() {
    "$top/cmake/toolchains/wine-run.sh" "$wine_arch" reg query \
      'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH | tr -d '\r'
  }
  expect "$name.msi PATH" "$(path_value)" 'C:\\Program Files\\kavri\\bin'
  [ "$(listed)" = "libkavri $version ($kit_arch)" ] || fail "$name.msi installed: listed are $(listed)"
  msiexec_run /i "newer-$kit_arch.msi"
  [ "$(listed)" = "libkavri $newer ($kit_arch)" ] || fail "$newer over $version: listed are $(listed)"
  msiexec_run /x "newer-$kit_arch.msi"
  [ ! -e "$installed" ] || fail "$name.msi left $(find "$installed" | head -3) behind"
  ! grep -q 'kavri' <<<"$(path_value)" || fail "$name.msi left its PATH entry behind"
  [ -z "$(listed)" ] || fail "removed, still listed: $(listed)"

  # The README's commands (sections 2 and 3), as typed into a Command Prompt; the driver
  # file among them written anew by kavri driver-inf.
  rm "$run/driver/kavri-winusb.inf"
  sed -n '/^2\. Binding the driver/,/^4\. From your own program/p' "$run/README-windows.txt" | tr -d '\r' |
    sed -n 's/^    \(cd \/d .*\|kavri .*\|\.\.\\bin\\kavri .*\)$/\1/p' > "$kits/readme-$arch.txt"
  [ "$(wc -l < "$kits/readme-$arch.txt")" -ge 8 ] || fail "README-windows.txt: too few commands found"
  { echo "@echo off"; sed 's/$/\r\nif errorlevel 1 exit \/b 1/' "$kits/readme-$arch.txt"; } > "$drive_c/readme.bat"
  wine_run cmd /c 'C:\readme.bat' > "$kits/readme-$arch.out" || fail "README-windows.txt: a command failed:
$(tail -5 "$kits/readme-$arch.out")"
  [ -s "$run/bin/spectrum.csv" ] && [ "$(wc -l < "$run/bin/run.jsonl")" = 9 ] || fail "the README's acquisitions wrote nothing"
  grep -q 'PID_5A10' "$run/driver/kavri-winusb.inf" && grep -q 'PID_4010' "$run/driver/kavri-winusb.inf" \
    || fail "kavri driver-inf: the driver file lacks the instruments on the bus"

  listing=$(wine_run ./kavri.exe list)
  expect "kavri list" "$listing" '^0  zelto  ZT-UVN-2048  ZT24A0117  2048 pixels'
  expect "kavri list" "$listing" '^2  ocean  QS2018  S10432  2048 pixels'
  [ "$(wc -l <<<"$listing")" = 3 ] || fail "kavri list: not 3 lines: $listing"
  expect "kavri --help" "$(wine_run ./kavri.exe --help)" 'Not in this Windows build: --hdf5'

  # Every format, to files named in Greek and Japanese; one header line and one row per
  # pixel of each instrument (they acquire at once: their rows come in any order).
  wine_run ./kavri.exe acquire --all --csv 'λ-nm.csv' --jsonl '測定.jsonl' --jcamp 'スペクトル.jdx' >/dev/null
  csv=$run/bin/λ-nm.csv
  [ "$(wc -l < "$csv")" = $((1 + 3 * 2048)) ] || fail "λ-nm.csv has $(wc -l < "$csv") lines"
  for row_start in 0,ZT-UVN-2048,ZT24A0117, 1,ZT-UVN-2048,ZT24A0118, 2,QS2018,S10432,; do
    [ "$(grep -c "^$row_start" "$csv")" = 2048 ] || fail "λ-nm.csv has not 2048 rows starting $row_start"
  done
  [ "$(wc -l < "$run/bin/測定.jsonl")" = 3 ] || fail "測定.jsonl is not 3 lines"
  expect "スペクトル.jdx" "$(cat "$run/bin/スペクトル.jdx")" '##END='
  ! grep -q $'\r' "$csv" "$run/bin/測定.jsonl" || fail "CR in a file kavri wrote (LF is the rule)"
  # The counts (the pixel columns, without times), for the comparison of the two kits.
  cut -d, -f1-7 "$csv" | LC_ALL=C sort > "$kits/counts-$arch.txt"

  # The wide CSV is written whole and renamed over the file: a second run replaces the
  # file that is there (which a plain rename refuses on Windows) and leaves no partial file.
  wine_run ./kavri.exe acquire -i 2 --csv-wide wide.csv >/dev/null
  first=$(grep '^# started' "$run/bin/wide.csv")
  wine_run ./kavri.exe acquire -i 2 --csv-wide wide.csv >/dev/null
  second=$(grep '^# started' "$run/bin/wide.csv")
  [ -n "$second" ] && [ "$first" != "$second" ] && ! ls "$run/bin" | grep -q partial \
    || fail "wide.csv not replaced by the second run"

  # Held open without sharing for 5 s mid-run (as a spreadsheet program holds what it
  # shows): the run goes on, says so, and ends with the file complete.
  "$arch-w64-mingw32-gcc" -O2 "$top/tests/windows/hold_file.c" -o "$run/bin/hold_file.exe"
  rm -f "$run/bin/wide.csv" "$run/bin/held"
  (cd "$run/bin" && "$top/cmake/toolchains/wine-run.sh" "$wine_arch" ./kavri.exe acquire -i 2 --continuous \
     --duration 9s --interval 300ms --csv-wide wide.csv --jsonl held.jsonl </dev/null >"$kits/held-$arch.out" \
     2>"$kits/held-$arch.err"; echo $? > "$kits/held-$arch.status") &
  for _ in $(seq 300); do [ -s "$run/bin/wide.csv" ] && break; sleep 0.1; done  # at most 30 s
  [ -s "$run/bin/wide.csv" ] || fail "the locked-file run wrote no wide.csv in 30 s"
  wine_run ./hold_file.exe wide.csv 5 held
  [ -f "$run/bin/held" ] || fail "hold_file.exe did not hold wide.csv"
  wait
  [ "$(cat "$kits/held-$arch.status")" = 0 ] || fail "the run with wide.csv held ended $(cat "$kits/held-$arch.status"):
$(cat "$kits/held-$arch.err")"
  held_err=$(tr -d '\r' < "$kits/held-$arch.err")
  expect "the held wide.csv" "$held_err" 'wide.csv: another program holds it open; its spectra are kept'
  expect "the held wide.csv" "$held_err" 'wide.csv is free again and complete \(it missed spectr'
  columns=$(grep '^# spectrum,' "$run/bin/wide.csv" | tr -d '\r' | tr ',' '\n' | tail -n +2 | wc -l)
  [ "$columns" -gt 0 ] && [ "$columns" = "$(wc -l < "$run/bin/held.jsonl")" ] \
    || fail "wide.csv holds $columns spectra, held.jsonl $(wc -l < "$run/bin/held.jsonl")"

  # The C example and a session library program through the kit's CMake package (MinGW:
  # the .dll.a import libraries); the session DLL answers from the project's tables.
  cmake_test=$kits/cmake-$arch
  rm -rf "$cmake_test" && mkdir -p "$cmake_test"
  cat > "$cmake_test/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(kit_user C)
find_package(kavri $version REQUIRED COMPONENTS session)
add_executable(list_instruments "$run/examples/list_instruments.c")
target_link_libraries(list_instruments PRIVATE kavri::kavri)
add_executable(session_answers "$top/tests/windows/session_answers.c")
target_link_libraries(session_answers PRIVATE kavri::kavri_session)
CMAKE
  cmake -S "$cmake_test" -B "$cmake_test/build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/mingw-$arch.cmake" \
    -Dkavri_DIR="$run/lib/cmake/kavri" >/dev/null
  cmake --build "$cmake_test/build" >/dev/null
  cp "$cmake_test/build/list_instruments.exe" "$cmake_test/build/session_answers.exe" "$run/bin/"
  expect "list_instruments.exe" "$(wine_run ./list_instruments.exe)" 'opened 2 zelto and 1 Ocean-compatible'
  reasons_json=$top/bindings/python/kavri/reasons.json
  session_expected=$(/usr/bin/python3 -c 'import json, sys; rows = json.load(open(sys.argv[1]))["reasons"]
print("version %s, reasons %d, first %s, no device not_connected" % (sys.argv[2], len(rows), rows[0]["reason"]))' \
    "$reasons_json" "$version")
  session_answer=$(wine_run ./session_answers.exe) || fail "session_answers.exe failed: $session_answer"
  [ "$session_answer" = "$session_expected" ] || fail "libkavri_session.dll answered '$session_answer', not '$session_expected'"
  echo "session_answers.exe through the kit's CMake package: $session_answer"
  cp "$kits/unpacked-$arch/msvc/open_all.exe" "$run/bin/"
  status=0
  wine_run ./open_all.exe >/dev/null || status=$?
  [ "$status" = 2 ] || fail "the program linked with libkavri.lib answered $status, not 2 instruments"

  # The wheel with pip, into a folder, imported there as on Windows (no Windows Python here).
  site=$kits/wheel-$arch
  rm -rf "$site"
  PIP_ROOT_USER_ACTION=ignore /usr/bin/python3 -m pip install -q --disable-pip-version-check --no-deps --no-index --platform \
    "$(case $arch in i686) echo win32 ;; *) echo win_amd64 ;; esac)" --only-binary=:all: --target "$site" \
    "$run"/python/*.whl
  /usr/bin/python3 "$top/tests/windows/check_wheel.py" "$site" "$arch" "$version"
  wineserver -k
  echo "40-windows: $name: its installer, README commands, non-ASCII names, a held file, CMake package and wheel"
done
cmp -s "$kits/counts-i686.txt" "$kits/counts-x86_64.txt" || fail "the x86 and x64 kits wrote different spectra"
echo "40-windows: both kits and installers checked; x86 and x64 kavri.exe wrote the same spectra"

#!/usr/bin/env bash
# check-kit.sh ZIP ARCH EXPORT_NAMES VERSION SESSION_EXPORT_NAMES: checks one Windows kit
# (scripts/build-windows-kit.sh) without running it: its files, the version in every
# name and file that carries one, the machine type of every program and DLL, that they
# are stripped, their version resources and the programs' manifests, what each DLL
# exports and imports (libkavri.dll: exactly the names of EXPORT_NAMES,
# libkavri_session.dll exactly those of SESSION_EXPORT_NAMES; every libusb function
# a DLL or kavri.exe imports is exported by the bundled libusb-1.0.dll, every libkavri
# function by libkavri.dll), the driver file, the wheel, the SHA-256 sums, and that the
# MSVC import libraries link a program with lld-link. ARCH is i686 or x86_64. Leaves
# the unpacked kit in unpacked-ARCH/ beside ZIP.
set -euo pipefail
zip=$1 arch=$2 export_names=$3 version=$4 session_export_names=$5
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
  i686) pe_format=pei-i386 msvc_target=i686-pc-windows-msvc lld_machine=x86 wheel_platform=win32 ;;
  x86_64) pe_format=pei-x86-64 msvc_target=x86_64-pc-windows-msvc lld_machine=x64 wheel_platform=win_amd64 ;;
esac
[ -n "$version" ] || { echo "check-kit.sh: no version given" >&2; exit 1; }
objdump=$arch-w64-mingw32-objdump
name=$(basename "$zip" .zip)
unpacked=$(dirname "$zip")/unpacked-$arch
rm -rf "$unpacked" && mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
kit=$unpacked/$name
fail() { echo "check-kit.sh: $name: $*" >&2; exit 1; }

# Files: exactly these (and the libusb source package's three files).
expected="README-windows.txt
SHA256SUMS.txt
bin/kavri.exe
bin/libkavri.dll
bin/libkavri_session.dll
bin/libusb-1.0.dll
docs/calibrate.md
docs/errors.md
docs/file-formats.md
docs/kavri-cli.md
docs/python.md
dotnet/Kavri.dll
driver/kavri-winusb.inf
examples/Kavri.cs
examples/acquire.c
examples/kavri_ctypes.py
examples/labview-notes.txt
examples/list_instruments.c
include/kavri.h
include/kavri_session.h
lib/cmake/kavri/kavriConfig.cmake
lib/cmake/kavri/kavriConfigVersion.cmake
lib/libkavri.def
lib/libkavri.dll.a
lib/libkavri.lib
lib/libkavri_session.def
lib/libkavri_session.dll.a
lib/libkavri_session.lib
licences/CLI11.txt
licences/gcc-runtime.txt
licences/libkavri-MIT.txt
licences/libusb-LGPL-2.1.txt
licences/libusb-copyright.txt
licences/mingw-w64-runtime.txt
licences/nlohmann-json.txt
python/kavri-$version-py3-none-$wheel_platform.whl"
actual=$(cd "$kit" && find . -type f ! -path './source/*' | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "files differ from the list:
$(diff <(echo "$expected") <(echo "$actual") || true)"
for part in .dsc .orig.tar .debian.tar; do
  ls "$kit"/source/libusb/*"$part"* >/dev/null 2>&1 || fail "no libusb source file *$part*"
done
case $name in *-$version-windows-*) ;; *) fail "the zip's name lacks the version $version" ;; esac
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$kit/licences/libusb-LGPL-2.1.txt" || fail "no LGPL text"
grep -q "Permission is hereby granted" "$kit/licences/libkavri-MIT.txt" || fail "no MIT text for libkavri"
grep -q "Upstream-Name: CLI11" "$kit/licences/CLI11.txt" || fail "no CLI11 notice"
grep -qi "nlohmann" "$kit/licences/nlohmann-json.txt" || fail "no nlohmann-json notice"
# The README: every field filled in, the title and paths with the version.
! grep -q '@[A-Z_]*@' "$kit/README-windows.txt" || fail "README-windows.txt has unfilled fields"
grep -q "^libkavri $version for Windows" "$kit/README-windows.txt" || fail "README-windows.txt's title lacks the version"
grep -qF "cd /d C:\\$name\\bin" "$kit/README-windows.txt" || fail "README-windows.txt does not go to C:\\$name\\bin"
# The driver file: its version from VERSION, the same devices in each of the three
# [Devices...] sections its comment names, CRLF line ends.
inf=$kit/driver/kavri-winusb.inf
grep -Eq "^DriverVer   = [0-9]{2}/[0-9]{2}/[0-9]{4},$version\.0"$'\r'"\$" "$inf" || fail "the .inf's DriverVer is not $version.0"
grep -q "the three \[Devices...\] sections" "$inf" || fail "the .inf's comment does not name its three sections"
devices() { tr -d '\r' < "$inf" | sed -n "/^\[Devices.$1\]/,/^\[/p" | grep 'USB\\VID_'; }
[ "$(devices NTx86)" = "$(devices NTamd64)" ] && [ "$(devices NTx86)" = "$(devices NTarm64)" ] \
  && devices NTx86 | grep -q 'VID_088D&PID_5A10' && devices NTx86 | grep -q 'VID_2F4B&PID_4010' \
  || fail "the .inf's [Devices...] sections differ or lack a vendor"
[ "$(tr -d '\r' < "$inf" | wc -l)" = "$(grep -c $'\r$' "$inf")" ] || fail "the .inf has lines without CRLF"
# The SHA-256 sums: of every other file, and right.
(cd "$kit" && tr -d '\r' < SHA256SUMS.txt | sha256sum -c --quiet --strict) || fail "SHA256SUMS.txt does not match"
[ "$(wc -l < "$kit/SHA256SUMS.txt")" = "$(cd "$kit" && find . -type f ! -name SHA256SUMS.txt | wc -l)" ] \
  || fail "SHA256SUMS.txt does not list every file"
# The wheel: the package with the kit's three DLLs, byte for byte.
wheel=$kit/python/kavri-$version-py3-none-$wheel_platform.whl
for dll in libkavri.dll libkavri_session.dll libusb-1.0.dll; do
  cmp -s <(unzip -p "$wheel" "kavri/$dll") "$kit/bin/$dll" || fail "the wheel's $dll is not bin/$dll"
done
unzip -p "$wheel" "kavri-$version.dist-info/WHEEL" | grep -q "^Tag: py3-none-$wheel_platform$" || fail "the wheel's tag"
# Version resources on every program and DLL, ours with VERSION; the programs' manifests.
/usr/bin/python3 "$here/check-resources.py" "$version" "$kit"/bin/*.exe "$kit"/bin/*.dll "$kit/dotnet/Kavri.dll" \
  || fail "version resources or manifests wrong"
# The Windows build speaks of WinUSB, never of udev.
! grep -q udev "$kit/bin/kavri.exe" "$kit/bin/libkavri.dll" "$kit/bin/libkavri_session.dll" || fail "udev text in the Windows build"

exports() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p' | LC_ALL=C sort; }
imports() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | LC_ALL=C sort | tr '\n' ' '; }
# The functions one file imports from one DLL.
imported_from() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /DLL Name:/ { inside = ($3 == dll) ; next }
    inside && /^\s*$/ { inside = 0 }
    inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' | LC_ALL=C sort -u
}

for file in bin/libkavri.dll bin/libkavri_session.dll bin/libusb-1.0.dll bin/kavri.exe; do
  "$objdump" -f "$kit/$file" | grep -q "file format $pe_format" || fail "$file is not $pe_format"
  ! "$objdump" -h "$kit/$file" | grep -q '\.debug_' || fail "$file is not stripped"
done

# libkavri.dll: the listed names, no more, no fewer; imports only the system's C runtime,
# KERNEL32 and libusb-1.0.dll (by that name).
diff <(LC_ALL=C sort "$export_names") <(exports "$kit/bin/libkavri.dll") >/dev/null \
  || fail "libkavri.dll's exports differ from the export list"
count=$(exports "$kit/bin/libkavri.dll" | wc -l)
[ "$count" = "$(wc -l < "$export_names")" ] || fail "libkavri.dll exports $count names"
[ "$(imports "$kit/bin/libkavri.dll")" = "KERNEL32.dll libusb-1.0.dll msvcrt.dll " ] \
  || fail "libkavri.dll imports $(imports "$kit/bin/libkavri.dll")"
# kavri.exe also takes SHA-256 (naming dark and reference files) from Windows' bcrypt.dll.
[ "$(imports "$kit/bin/kavri.exe")" = "KERNEL32.dll bcrypt.dll libkavri.dll libusb-1.0.dll msvcrt.dll " ] \
  || fail "kavri.exe imports $(imports "$kit/bin/kavri.exe")"
[ "$(imports "$kit/bin/libusb-1.0.dll")" = "KERNEL32.dll msvcrt.dll " ] \
  || fail "libusb-1.0.dll imports $(imports "$kit/bin/libusb-1.0.dll")"
# libkavri_session.dll: the listed names, no more, no fewer; imports nothing but what
# libkavri.dll does and libkavri.dll itself (the C++ runtime is linked in).
diff <(LC_ALL=C sort "$session_export_names") <(exports "$kit/bin/libkavri_session.dll") >/dev/null \
  || fail "libkavri_session.dll's exports differ from the export list:
$(diff <(LC_ALL=C sort "$session_export_names") <(exports "$kit/bin/libkavri_session.dll") || true)"
session_count=$(exports "$kit/bin/libkavri_session.dll" | wc -l)
[ "$session_count" = "$(wc -l < "$session_export_names")" ] || fail "libkavri_session.dll exports $session_count names"
for dll in $(imports "$kit/bin/libkavri_session.dll"); do
  case $dll in
    KERNEL32.dll | libkavri.dll | libusb-1.0.dll | msvcrt.dll) ;;
    *) fail "libkavri_session.dll imports $dll (only KERNEL32.dll, libkavri.dll, libusb-1.0.dll and msvcrt.dll may be)" ;;
  esac
done
libusb_exports=$(exports "$kit/bin/libusb-1.0.dll")
for user in bin/libkavri.dll bin/libkavri_session.dll bin/kavri.exe; do
  needed=$(imported_from "$kit/$user" libusb-1.0.dll)
  [ -n "$needed" ] || fail "$user imports nothing from libusb-1.0.dll"
  missing=$(comm -23 <(echo "$needed") <(echo "$libusb_exports"))
  [ -z "$missing" ] || fail "the bundled libusb-1.0.dll lacks what $user imports: $missing"
done
kavri_exports=$(exports "$kit/bin/libkavri.dll")
for user in bin/kavri.exe bin/libkavri_session.dll; do
  missing=$(comm -23 <(imported_from "$kit/$user" libkavri.dll) <(echo "$kavri_exports"))
  [ -z "$missing" ] || fail "libkavri.dll lacks what $user imports: $missing"
done

# The MSVC import library: a program built for the MSVC ABI (clang, no C runtime) links
# against it with lld-link and imports from libkavri.dll by the plain names.
if command -v lld-link >/dev/null && command -v clang >/dev/null; then
  msvc=$unpacked/msvc
  mkdir -p "$msvc"
  cat > "$msvc/open_all.c" <<'C'
#include <kavri.h>
/* Opens every zelto instrument and answers how many, as the exit status. */
int start(void) {
    int opened = libkavri_open_all_spectrometers(0, 0, -1);
    int status = 0;
    int pixels = libkavri_get_raw_spectrum_length(0, &status);
    libkavri_close_all_spectrometers(0);
    return pixels > 0 && status == 0 ? opened : 100;
}
C
  clang --target="$msvc_target" -ffreestanding -O1 -I"$kit/include" -c "$msvc/open_all.c" -o "$msvc/open_all.obj"
  lld-link /nologo /entry:start /subsystem:console /nodefaultlib /machine:"$lld_machine" \
    "$msvc/open_all.obj" "$kit/lib/libkavri.lib" /out:"$msvc/open_all.exe"
  [ "$(imported_from "$msvc/open_all.exe" libkavri.dll | tr '\n' ' ')" = \
    "libkavri_close_all_spectrometers libkavri_get_raw_spectrum_length libkavri_open_all_spectrometers " ] \
    || fail "a program linked with libkavri.lib imports $(imported_from "$msvc/open_all.exe" libkavri.dll)"
  # The same for libkavri_session.lib.
  cat > "$msvc/session_version.c" <<'C'
#include <kavri_session.h>
/* Answers 0 when the session library names a version and a first reason. */
int start(void) {
    return kavri_session_version()[0] != 0 && kavri_session_reason_word(1) != 0 ? 0 : 1;
}
C
  clang --target="$msvc_target" -ffreestanding -O1 -I"$kit/include" -c "$msvc/session_version.c" -o "$msvc/session_version.obj"
  lld-link /nologo /entry:start /subsystem:console /nodefaultlib /machine:"$lld_machine" \
    "$msvc/session_version.obj" "$kit/lib/libkavri_session.lib" /out:"$msvc/session_version.exe"
  [ "$(imported_from "$msvc/session_version.exe" libkavri_session.dll | tr '\n' ' ')" = \
    "kavri_session_reason_word kavri_session_version " ] \
    || fail "a program linked with libkavri_session.lib imports $(imported_from "$msvc/session_version.exe" libkavri_session.dll)"
else
  echo "check-kit.sh: no lld-link or clang: libkavri.lib not linked" >&2
fi
echo "$name: files, machine type, exports ($count and $session_count), imports, libkavri.lib and libkavri_session.lib checked"

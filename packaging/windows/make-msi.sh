#!/usr/bin/env bash
# make-msi.sh KIT MSI VERSION ARCH: the installer of one unpacked kit (folder KIT, ARCH x86
# or x64) as MSI, made with msitools' wixl from kavri.wxs and the kit's file list
# (wixl-heat makes a component of each file). VERSION is the product's version; the
# UpgradeCode is fixed per architecture, so that any newer version replaces an older one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kit=$(realpath "$1") msi=$(realpath -m "$2") version=$3 arch=$4
case $arch in
  x86) program_files=ProgramFilesFolder win64=no upgrade_code=92bfa278-bc68-4066-b944-4bab9073ffb5 ;;
  x64) program_files=ProgramFiles64Folder win64=yes upgrade_code=05ebb02a-2869-408a-898a-cd7e823f967a ;;
  *) echo "make-msi.sh: ARCH is x86 or x64" >&2; exit 2 ;;
esac
[ -n "$version" ] || { echo "make-msi.sh: no version" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
   wixl-heat --prefix "" --directory-ref INSTALLDIR --component-group KitFiles --var var.KitDir \
     $([ "$win64" = yes ] && echo --win64)) > "$work/kit-files.wxs"
# wixl takes the files' paths relative to the folder it runs in.
(cd "$(dirname "$kit")" && wixl -a "$arch" -D Version="$version" -D Arch="$arch" -D UpgradeCode="$upgrade_code" \
   -D ProgramFiles="$program_files" -D Win64="$win64" -D KitDir="$(basename "$kit")" \
   -o "$msi" "$here/kavri.wxs" "$work/kit-files.wxs")
# wixl writes no Environment table: the PATH entry (appended on install, taken out again
# on removal, the system's PATH) and the two actions that apply it.
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\nPathBin\t=-*PATH\t[~];[INSTALLDIR]bin\tPathEntry\n' \
  > "$work/Environment.idt"
msiinfo export "$msi" InstallExecuteSequence > "$work/InstallExecuteSequence.idt"
printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' >> "$work/InstallExecuteSequence.idt"
msibuild "$msi" -i "$work/Environment.idt"
msibuild "$msi" -i "$work/InstallExecuteSequence.idt"

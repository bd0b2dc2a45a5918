#!/usr/bin/env bash
# build-libusb.sh OUT: libusb-1.0.dll for 32-bit and 64-bit Windows, cross-built with
# mingw-w64 from Debian's own libusb source package (the version Debian ships for Linux).
#
# Leaves in OUT:
#   source/   the Debian source package (.dsc, orig and debian tarballs), as fetched
#   i686/libusb-1.0.dll, x86_64/libusb-1.0.dll   stripped, with their import libraries
#   stamp     what the DLLs were built from; a rerun with the same inputs does nothing
#
# The source comes through a private apt configuration in OUT/apt: deb-src entries for the
# suites the machine's own sources name, with their own lists and cache, so the machine's
# apt configuration and lists stay as they are. The build is reproducible: fixed file
# dates (SOURCE_DATE_EPOCH from the Debian changelog), no PE timestamp, stripped.
set -euo pipefail
out=$(realpath -m "${1:?usage: build-libusb.sh OUT}")
jobs=${KAVRI_JOBS:-4}
here=$(cd "$(dirname "$0")" && pwd)
package=libusb-1.0
mkdir -p "$out"

# What the result depends on: this script, the packaged version and the cross compilers.
inputs=$( {
  sha256sum "$here/build-libusb.sh" | cut -d' ' -f1
  dpkg-query -W -f='${Version}\n' libusb-1.0-0-dev | head -1
  i686-w64-mingw32-gcc --version | head -1
  x86_64-w64-mingw32-gcc --version | head -1
} )
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$inputs" ] \
   && [ -f "$out/i686/libusb-1.0.dll" ] && [ -f "$out/x86_64/libusb-1.0.dll" ]; then
  echo "libusb-1.0.dll: up to date in $out"
  exit 0
fi
rm -f "$out/stamp"

# --- the source package, through a private apt configuration
apt_dir=$out/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
# deb822 files (*.sources) and one-line lists (*.list) of the machine, their binary
# entries turned into source entries; third-party repositories are not needed.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -q 'deb.debian.org\|security.debian.org' "$f" || continue
  sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -e '/debian\.org/s/^deb \(.*\)/deb-src \1/p' "$f" >> "$apt_dir/sources.list"
done
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Get::List-Cleanup=0"
)
# As root, apt would hand the download to its _apt user, who cannot write here.
[ "$(id -u)" != 0 ] || apt_options+=(-o "APT::Sandbox::User=root")
version=$(dpkg-query -W -f='${Version}\n' libusb-1.0-0-dev | head -1)
upstream=${version#*:}; upstream=${upstream%-*}
src=$out/source
if ! ls "$src"/${package}_*.dsc >/dev/null 2>&1; then
  apt-get "${apt_options[@]}" -qq update
  rm -rf "$src.tmp" && mkdir -p "$src.tmp"
  # The exact version of Debian's libusb-1.0-0-dev; apt checks the files against the
  # signed Sources index, so dpkg-source need not check the .dsc's own signature.
  (cd "$src.tmp" && apt-get "${apt_options[@]}" -qq --download-only source "$package=$version")
  mv "$src.tmp" "$src"
fi
dsc=$(ls "$src"/${package}_*.dsc | head -1)

for arch in i686 x86_64; do
  triple=$arch-w64-mingw32
  work=$out/work-$arch
  rm -rf "$work"
  mkdir -p "$work"
  dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null
  # Every file the build reads or writes dated from the changelog: the same bytes each time.
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Timestamp)
  (
    cd "$work/src"
    # The shipped configure, not a regenerated one: no autotools needed.
    ./configure --host="$triple" --prefix=/ --enable-shared --disable-static \
      --disable-examples-build --disable-tests-build \
      CFLAGS="-O2 -g0 -ffile-prefix-map=$work/src=." \
      LDFLAGS="-Wl,--no-insert-timestamp -static-libgcc" >"$work/configure.log" 2>&1 \
      || { tail -30 "$work/configure.log"; exit 1; }
    make -j"$jobs" >"$work/make.log" 2>&1 || { tail -30 "$work/make.log"; exit 1; }
  )
  mkdir -p "$out/$arch"
  dll=$(find "$work/src/libusb/.libs" -name 'libusb-1.0.dll' | head -1)
  "$triple-strip" --strip-unneeded -o "$out/$arch/libusb-1.0.dll" "$dll"
  cp "$work/src/libusb/.libs/libusb-1.0.dll.a" "$out/$arch/libusb-1.0.dll.a"
  cp "$work/src/COPYING" "$out/COPYING.libusb"
  cp "$work/src/debian/copyright" "$out/copyright.libusb"
  rm -rf "$work"
done
echo "$upstream" > "$out/version"
echo "$inputs" > "$out/stamp"
echo "libusb-1.0.dll $upstream: built in $out"

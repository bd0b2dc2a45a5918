#!/usr/bin/env bash
# Builds the Debian packages (debian/) from this tree into OUT (default build/debian/),
# checks them with lintian (any error fails) and lists them:
#   native: kavri-udev, libkavri1, libkavri-session0, libkavri-dev, kavri-tools,
#           kavri-sim, python3-kavri, kavri-tango;
#   --host-arch arm64|armhf: cross-built with Debian's cross compilers, the
#           architecture-dependent packages libkavri1, libkavri-session0, libkavri-dev
#           and kavri-tools (no kavri-sim, HDF5, PNG or view: their libraries'
#           development packages cannot be installed beside the build machine's own; the
#           build profiles pkg.libkavri.no* leave them out), with the man pages made
#           under qemu-user.
# The tree is copied first (tracked and new files, not build directories), so the build
# leaves nothing in the source tree and dpkg-buildpackage's output lands in OUT.
#   scripts/build-debs.sh [--host-arch ARCH] [--declared-only] [OUT]
#   --declared-only  pkg-config sees only the .pc files of the build dependencies
#                    (debian/control) and what they depend on, as a clean chroot would
#   KAVRI_JOBS=N     parallel build jobs (default: the CPU count)
# `dpkg-buildpackage -us -uc -b` in the tree itself makes the same native packages (with
# -dbgsym packages beside them) in the tree's parent directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
host_arch="" declared_only=""
while [ $# -gt 0 ]; do
  case $1 in
    --host-arch) host_arch=$2; shift 2 ;;
    --declared-only) declared_only=1; shift ;;
    -*) echo "build-debs: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
out=$(realpath -m "${1:-$top/build/debian}")
jobs=${KAVRI_JOBS:-$(nproc)}

version=$("$top/scripts/debian-version.sh" "$top") || { echo "build-debs: refused" >&2; exit 1; }

build_start=$(date +%s)
rm -rf "$out"
src=$out/libkavri-$version
mkdir -p "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
   while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
   tar -c --null -T - -f -) | tar -x -C "$src" -f -
(cd "$src" && find . -print | sed 's|^\./||' | sort) >"$out/tree.txt"

build_options=(-us -uc -b)
profiles=""
if [ -n "$host_arch" ]; then
  build_options=(-us -uc -B --host-arch "$host_arch")
  profiles="cross,nocheck,pkg.libkavri.nosim,pkg.libkavri.nohdf5,pkg.libkavri.nopng,pkg.libkavri.noview"
  build_options+=(-P"$profiles")
fi

# The build dependencies' pkg-config files alone: the packages named in Build-Depends
# (those installed, their alternatives too) and, recursively, what they depend on.
build_env=()
if [ -n "$declared_only" ]; then
  pc_dir=$out/declared-pkgconfig
  mkdir -p "$pc_dir"
  todo=$(sed -n '/^Build-Depends/,/^[A-Z][a-z-]*:/p' "$src/debian/control" | grep -v '^#' |
         sed 's/^Build-Depends[-A-Za-z]*://; s/<[^>]*>//g; s/([^)]*)//g; s/\[[^]]*\]//g' |
         tr ',|' '\n\n' | sed 's/:[a-z]*//; s/[[:space:]]//g' | grep -E '^[a-z0-9][a-z0-9.+-]+$' || true)
  declare -A seen=()
  while [ -n "$todo" ]; do
    next=""
    for package in $todo; do
      [ -z "${seen[$package]:-}" ] || continue
      seen[$package]=1
      dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || continue
      next+=" $(dpkg-query -W -f='${Depends},${Pre-Depends}' "$package" |
                tr ',|' '\n\n' | sed 's/([^)]*)//g; s/:[a-z]*//; s/[[:space:]]//g' | grep -v '^$' || true)"
      # A package of several architectures (libusb-1.0-0-dev:arm64 beside :amd64) is
      # named with the build machine's.
      for pc in $({ dpkg -L "$package" 2>/dev/null || dpkg -L "$package:$(dpkg --print-architecture)"; } | grep -E '/pkgconfig/[^/]+\.pc$' || true); do
        ln -sf "$pc" "$pc_dir/"
      done
    done
    todo=$next
  done
  # Names that update-alternatives gives a package's file (hdf5.pc for hdf5-serial.pc).
  declare -A declared_target=()
  for pc in "$pc_dir"/*.pc; do declared_target[$(realpath "$pc")]=1; done
  for pc in /usr/lib/*/pkgconfig/*.pc /usr/share/pkgconfig/*.pc; do
    if [ -L "$pc" ] && [ ! -e "$pc_dir/$(basename "$pc")" ] && [ -n "${declared_target[$(realpath "$pc")]:-}" ]; then
      ln -s "$pc" "$pc_dir/"
    fi
  done
  echo "build-debs: pkg-config sees $(ls "$pc_dir" | wc -l) .pc files of ${#seen[@]} packages: the build dependencies"
  build_env=(PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH=)
fi

# The system's programs only (Debian's python3, not one earlier on PATH). No -dbgsym
# packages (nothing here ships them), so no debug information either: the binaries are
# stripped of it in any case, and compiling without -g takes a third less time.
(cd "$src" && env PATH=/usr/sbin:/usr/bin:/sbin:/bin "${build_env[@]}" \
   DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
   DEB_CFLAGS_STRIP=-g DEB_CXXFLAGS_STRIP=-g \
   dpkg-buildpackage "${build_options[@]}" >"$out/build.log" 2>&1) || {
  tail -40 "$out/build.log" >&2
  echo "build-debs: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
# `debian/rules clean` leaves the tree as it was: a source package made after a build
# holds nothing the build left (such as the Python package's egg-info).
clean=(debian/rules clean)
[ -z "$host_arch" ] || clean=(dpkg-architecture -a"$host_arch" -c debian/rules clean)
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_PROFILES="${profiles//,/ }" \
   "${clean[@]}" >>"$out/build.log" 2>&1)
left=$(cd "$src" && find . -print | sed 's|^\./||' | sort |
       comm -13 "$out/tree.txt" -)
if [ -n "$left" ]; then
  echo "build-debs: debian/rules clean left what the build made:" $left >&2
  exit 1
fi
rm -rf "$src" "$out/tree.txt"

changes=("$out"/libkavri_"$version"_*.changes)
lintian_start=$(date +%s)
# Pedantic: every tag shows; an error fails. debian/*.lintian-overrides justify the rest.
lintian_status=0
lintian --fail-on error --pedantic --tag-display-limit 0 "${changes[@]}" >"$out/lintian.txt" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$out/lintian.txt" || true
[ "$lintian_status" = 0 ] || { echo "build-debs: lintian failed" >&2; exit 1; }
echo "build-debs: built in $(( lintian_start - build_start )) s, lintian $(( $(date +%s) - lintian_start )) s"
ls -1 "$out"/*.deb

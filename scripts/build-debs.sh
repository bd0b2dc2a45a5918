#!/usr/bin/env bash
# Builds the Debian packages (debian/) from this tree: libkavri1, libkavri-dev,
# kavri-tools, python3-kavri and kavri-tango, into OUT (default build/debian/), checks them with
# lintian (any error fails) and lists them. The tree is copied first (tracked and new
# files, not build directories), so the build leaves nothing in the source tree and
# dpkg-buildpackage's output lands in OUT, not in the tree's parent.
#   scripts/build-debs.sh [OUT]
#   KAVRI_JOBS=N   parallel build jobs (default: the CPU count)
# `dpkg-buildpackage -us -uc -b` in the tree itself makes the same packages (with
# -dbgsym packages beside them) in the tree's parent directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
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

# The system's programs only (Debian's python3, not one earlier on PATH). No -dbgsym
# packages (nothing here ships them), so no debug information either: the binaries are
# stripped of it in any case, and compiling without -g takes a third less time.
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin \
   DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
   DEB_CFLAGS_STRIP=-g DEB_CXXFLAGS_STRIP=-g \
   dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -40 "$out/build.log" >&2
  echo "build-debs: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
# `debian/rules clean` leaves the tree as it was: a source package made after a build
# holds nothing the build left (such as the Python package's egg-info).
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin debian/rules clean >>"$out/build.log" 2>&1)
left=$(cd "$src" && find . -print | sed 's|^\./||' | sort |
       comm -13 "$out/tree.txt" -)
if [ -n "$left" ]; then
  echo "build-debs: debian/rules clean left what the build made:" $left >&2
  exit 1
fi
rm -rf "$src" "$out/tree.txt"

changes=("$out"/libkavri_"$version"_*.changes)
lintian_start=$(date +%s)
lintian --fail-on error --tag-display-limit 0 "${changes[@]}"
echo "build-debs: built in $(( lintian_start - build_start )) s, lintian $(( $(date +%s) - lintian_start )) s"
ls -1 "$out"/*.deb

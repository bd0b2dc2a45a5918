# The Debian packages: built from this tree (scripts/build-debs.sh; a lintian error fails),
# installed on this machine, used from the system's own paths (/usr/bin, the system
# Python, pkg-config and find_package without hints), and removed again.
#
# Other work runs on this machine meanwhile, so the packages stay installed only for
# the checks (seconds), one run at a time (a lock), and always come off again (a trap,
# and a leftover of an interrupted run is removed first). The other stages' tests name
# the build's own library, package and tools by path, and check that they loaded them,
# so an installed copy cannot stand in for them.
set -euo pipefail
top=$(pwd)
out=$(realpath -m "${KAVRI_BUILD_ROOT:-build}/debian")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(libkavri1 libkavri-dev kavri-tools python3-kavri)

scripts/build-debs.sh "$out"

apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"
}
installed() {
  dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep " installed$" || true
}
remove() {
  [ -z "$(installed)" ] || apt_get purge "${packages[@]}" >/dev/null
}
fail() { echo "70-debian: $*" >&2; exit 1; }

exec 9>/tmp/kavri-debian-stage.lock
flock 9
trap remove EXIT
remove
window_start=$(date +%s)
apt_get install --no-install-recommends "$out"/*.deb >/dev/null

# Everything below from the system alone: no build paths, no PYTHONPATH, a fresh directory.
work=$(mktemp -d)
trap 'remove; rm -rf "$work"' EXIT
cd "$work"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset PYTHONPATH KAVRI_LIBRARY LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
system_library=$(realpath "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkavri.so.1")

readelf -d "$system_library" | grep -q 'Library soname: \[libkavri\.so\.1\]' || fail "SONAME is not libkavri.so.1"
! readelf -d /usr/bin/kavri | grep -q 'R.*PATH' || fail "/usr/bin/kavri has a run path"
listing=$(kavri-sim -- kavri list)
echo "$listing"
[ "$(grep -c ' zelto ' <<<"$listing")" = 2 ] && [ "$(grep -c ' ocean ' <<<"$listing")" = 1 ] ||
  fail "kavri-sim -- kavri list did not list 2 zelto and 1 Ocean-compatible instrument"
man -w kavri kavri-sim >/dev/null || fail "no man pages"

kavri-sim --zelto 1 --ocean 1 -- python3 - "$system_library" <<'PY'
import os, sys
import kavri, kavri._library
assert kavri.__file__ == "/usr/lib/python3/dist-packages/kavri/__init__.py", kavri.__file__
infos = kavri.list_spectrometers()
assert [info.family for info in infos] == ["zelto", "ocean"], infos
with kavri.Spectrometer(0) as spectrometer:
    counts = spectrometer.spectrum()
assert type(counts).__module__ == "numpy" and len(counts) == infos[0].pixel_count, counts
loaded = next(f for f in (line.split()[-1] for line in open("/proc/self/maps"))
              if os.path.basename(f).startswith("libkavri.so"))
assert loaded == sys.argv[1], loaded
print("system Python: kavri from %s, %s, %d pixels" % (kavri.__file__, loaded, len(counts)))
PY

check_consumer() {
  local output
  output=$("$1")
  grep -q "^library " <<<"$output" || fail "$1: $output"
  [ "$(realpath "$(sed -n 's/^library //p' <<<"$output")")" = "$system_library" ] ||
    fail "$1 did not load $system_library: $output"
  echo "$1: $(tr '\n' ' ' <<<"$output")"
}
cc "$top/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs kavri) -o pkg-config-consumer
check_consumer ./pkg-config-consumer
cmake -S "$top/tests/install/consumer" -B cmake-consumer >/dev/null
grep -qx "kavri_DIR:PATH=/usr/lib/.*/cmake/kavri" cmake-consumer/CMakeCache.txt || fail "find_package found no system kavri"
cmake --build cmake-consumer >/dev/null
check_consumer cmake-consumer/consumer

cd "$top"
remove
[ -z "$(installed)" ] || fail "still installed: $(installed)"
[ ! -e "$system_library" ] && ! ldconfig -p | grep -q libkavri && [ ! -e /usr/lib/python3/dist-packages/kavri ] ||
  fail "the packages left files behind"
echo "installed, checked and removed in $(( $(date +%s) - window_start )) s: ${packages[*]}"

# The Debian packages: built from this tree (scripts/build-debs.sh; a lintian error fails),
# installed on this machine, used from the system's own paths (/usr/bin, the system
# Python, pkg-config and find_package without hints, kavri view's page in chromium,
# kavri-tango@lab against a real Tango database), and purged again without a trace.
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
packages=(libkavri1 libkavri-dev kavri-tools python3-kavri kavri-tango)

scripts/build-debs.sh "$out"

apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"
}
# Those of the packages this machine has, installed or only configured (removed, not
# purged): a leftover may be any part of them.
installed() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
    awk 'substr($1, 2, 1) != "n" { print $2 }' || true
}
remove() {
  local present
  present=$(installed)
  [ -z "$present" ] || apt_get purge $present >/dev/null
}
fail() { echo "70-debian: $*" >&2; exit 1; }

exec 9>/tmp/kavri-debian-stage.lock
flock 9
trap remove EXIT
remove
window_start=$(date +%s)
apt_get install --no-install-recommends "$out"/*.deb >/dev/null
# What the packages put on the machine (directories aside): none of it may stay.
shipped=$(dpkg -L "${packages[@]}" | while read -r f; do [ -d "$f" ] || echo "$f"; done)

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
man -w kavri kavri-sim kavri-tango >/dev/null || fail "no man pages"
# One version: the tool, its man page and the packages'.
version=$(cat "$top/VERSION")
[ "$(kavri --version)" = "$version" ] || fail "kavri --version says $(kavri --version), VERSION $version"
for page in kavri kavri-sim kavri-tango; do
  zcat "$(man -w "$page")" | grep -q "^\.TH .*\"$page $version\"" || fail "$page(1) is not of version $version"
done
# kavri(1) documents kavri view, and the packaged kavri has it.
zcat "$(man -w kavri)" | grep -q 'kavri view' || fail "kavri(1) does not document kavri view"
kavri view --help >/dev/null || fail "the packaged kavri has no view"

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
# Literal system paths, which pkgconf leaves off: nothing ahead of a caller's own -I and -L.
flags=$(pkg-config --cflags --libs kavri)
[ "$(echo $flags)" = "-lkavri" ] || fail "pkg-config --cflags --libs kavri: $flags"
cc "$top/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs kavri) -o pkg-config-consumer
check_consumer ./pkg-config-consumer
cmake -S "$top/tests/install/consumer" -B cmake-consumer >/dev/null
grep -qx "kavri_DIR:PATH=/usr/lib/.*/cmake/kavri" cmake-consumer/CMakeCache.txt || fail "find_package found no system kavri"
cmake --build cmake-consumer >/dev/null
check_consumer cmake-consumer/consumer

# The view's page in chromium; kavri-tango@lab as its unit starts it, against a real Tango
# database.
step_start=$(date +%s)
KAVRI_SIM=/usr/bin/kavri-sim KAVRI_CLI=/usr/bin/kavri node "$top/tests/install/packaged_view.mjs"
view_seconds=$(( $(date +%s) - step_start ))
unit=/lib/systemd/system/kavri-tango@.service
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "${unit%@.service}@lab.service" || fail "systemd-analyze verify: $unit"
fi
step_start=$(date +%s)
python3 "$top/tests/install/packaged_tango.py" "$top"
echo "the view's page checked in $view_seconds s, kavri-tango@lab in $(( $(date +%s) - step_start )) s"

cd "$top"
remove
[ -z "$(installed)" ] || fail "still installed: $(installed)"
left=$(while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done <<<"$shipped")
[ -z "$left" ] && ! ldconfig -p | grep -q libkavri || fail "the packages left files behind: $left"
echo "installed, checked and removed in $(( $(date +%s) - window_start )) s: ${packages[*]}"

# The Debian packages: built from this tree (scripts/build-debs.sh, lintian --pedantic: an
# error fails) twice, at different paths with a different umask, time zone and locale, to
# identical .debs; cross-built for arm64 and armhf and those checked (architecture, the
# exported names, the ARM kavri under qemu-user from the unpacked package over simulated
# instruments, its spectra the same as amd64's bit for bit); put into a
# signed apt repository (scripts/build-apt-repo.sh), which apt refuses with a wrong key
# and installs from through a file: source with the right one; then used from the
# system's own paths: autopkgtest's tests (debian/tests), kavri view's page in chromium,
# kavri-tango@lab against a real Tango database; and purged again without a trace.
#
# Other work runs on this machine meanwhile, so the packages stay installed only for
# the checks (seconds), one run at a time (a lock), and always come off again (a trap,
# and a leftover of an interrupted run is removed first). The other stages' tests name
# the build's own library, package and tools by path, and check that they loaded them,
# so an installed copy cannot stand in for them. apt runs with a source list and package
# lists of its own (the machine's apt configuration is not touched).
set -euo pipefail
top=$(pwd)
root=$(realpath -m "${KAVRI_BUILD_ROOT:-build}")
out=$root/debian
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(kavri-udev libkavri1 libkavri-session0 libkavri-dev kavri-tools kavri-sim python3-kavri kavri-tango)
fail() { echo "70-debian: $*" >&2; exit 1; }
seconds() { echo $(( $(date +%s) - $1 )); }
stage_start=$(date +%s)

# --- Build, twice: the second from another path, umask, time zone and locale.
step=$(date +%s)
(umask 022; TZ=UTC LC_ALL=C.UTF-8 scripts/build-debs.sh --declared-only "$out")
first_build=$(seconds "$step")
step=$(date +%s)
again=$root/debian-again/at/another/path
(umask 002; TZ=Pacific/Chatham LC_ALL=C LANG=C scripts/build-debs.sh "$again" >"$root/debian-again.log" 2>&1) ||
  { tail -20 "$root/debian-again.log" >&2; fail "the second build failed ($root/debian-again.log)"; }
second_build=$(seconds "$step")
for deb in "$out"/*.deb; do
  other=$again/$(basename "$deb")
  [ -f "$other" ] || fail "the second build made no $(basename "$deb")"
  if ! cmp -s "$deb" "$other"; then
    mkdir -p "$root/debian-differ/a" "$root/debian-differ/b"
    dpkg-deb -R "$deb" "$root/debian-differ/a" && dpkg-deb -R "$other" "$root/debian-differ/b"
    diff -r "$root/debian-differ/a" "$root/debian-differ/b" >&2 || true
    fail "$(basename "$deb") differs between two builds at different paths"
  fi
done
[ "$(ls "$out"/*.deb | wc -l)" = "$(ls "$again"/*.deb | wc -l)" ] || fail "the builds made different packages"
echo "reproducible: $(ls "$out"/*.deb | wc -l) packages identical from $out and $again"
rm -rf "$root/debian-again" "$root/debian-differ"

# --- What is in which package.
contents() { dpkg-deb -c "$out/$1"_*.deb | awk '{ print $6 }'; }
contents kavri-udev | grep -qx './lib/udev/rules.d/60-kavri.rules' || fail "kavri-udev has no udev rules"
! contents libkavri1 | grep -q 'udev' || fail "libkavri1 holds udev rules"
contents kavri-sim | grep -qx './usr/bin/kavri-sim' && ! contents kavri-tools | grep -q 'kavri-sim' ||
  fail "kavri-sim is not in a package of its own"
! dpkg-deb -f "$out"/kavri-tools_*.deb Depends | grep -q umockdev || fail "kavri-tools depends on umockdev"
for doc in README.md.gz docs/calibrate.md.gz docs/errors.md.gz; do
  contents kavri-tools | grep -qx "./usr/share/doc/kavri-tools/$doc" || fail "kavri-tools lacks $doc"
done
contents libkavri-dev | grep -q '^./usr/share/doc/libkavri-dev/examples/acquire.c' || fail "libkavri-dev has no examples"
contents kavri-tango | grep -qx './usr/share/doc/kavri-tango/README.Debian' &&
  contents kavri-tango | grep -qx './usr/share/doc/kavri-tango/examples/INSTANCE.conf' ||
  fail "kavri-tango lacks README.Debian or the example INSTANCE.conf"
# The symbols file: the exported names, each once, no more and no fewer.
symbols=$(dpkg-deb --ctrl-tarfile "$out"/libkavri1_*.deb | tar -xO ./symbols | awk '/^ / { sub(/@.*/, "", $1); print $1 }' | sort)
exported=$(grep -v '^#' api/sets/exports.list | awk 'NF { print $1 }' | sort)
[ "$symbols" = "$exported" ] || fail "libkavri1's symbols file and api/sets/exports.list differ"
echo "libkavri1's symbols file: $(wc -l <<<"$symbols") names"
# The session library: its own runtime package, named by its SONAME; its link name,
# header, pkg-config file and CMake targets in libkavri-dev; the Python package and
# kavri-tango depend on it.
contents libkavri-session0 | grep -Eqx './usr/lib/[^/]+/libkavri_session\.so\.0(\.[0-9]+)*' &&
  ! contents libkavri-session0 | grep -Eq '\.so$|\.h$' || fail "libkavri-session0 does not hold just the library"
for file in usr/include/kavri_session.h 'usr/lib/[^/]+/libkavri_session\.so' 'usr/lib/[^/]+/pkgconfig/kavri_session\.pc'; do
  contents libkavri-dev | grep -Eqx "\./$file" || fail "libkavri-dev lacks $file"
done
for package in python3-kavri kavri-tango; do
  dpkg-deb -f "$out/${package}"_*.deb Depends | grep -q 'libkavri-session0 (>= ' || fail "$package does not depend on libkavri-session0"
done
session_symbols=$(dpkg-deb --ctrl-tarfile "$out"/libkavri-session0_*.deb | tar -xO ./symbols | awk '/^ / { sub(/@.*/, "", $1); print $1 }' | sort)
session_exported=$(grep '^kavri_session_' session/exports.list | sort)
[ "$session_symbols" = "$session_exported" ] || fail "libkavri-session0's symbols file and session/exports.list differ"
echo "libkavri-session0's symbols file: $(wc -l <<<"$session_symbols") names"

# --- ARM: cross-built, then checked.
step=$(date +%s)
for arch in arm64 armhf; do
  scripts/build-debs.sh --host-arch "$arch" "$root/debian-$arch"
done
cross_builds=$(seconds "$step")
arm_spectra=$(mktemp -d)
for arch in arm64 armhf; do
  case $arch in
    arm64) file_pattern="ELF 64-bit LSB shared object, ARM aarch64" qemu=qemu-aarch64 triple=aarch64-linux-gnu ;;
    armhf) file_pattern="ELF 32-bit LSB shared object, ARM, EABI5" qemu=qemu-arm triple=arm-linux-gnueabihf ;;
  esac
  for deb in "$root/debian-$arch"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not of architecture $arch"
  done
  unpacked=$root/debian-$arch/unpacked
  rm -rf "$unpacked"
  for deb in "$root/debian-$arch"/{libkavri1,libkavri-session0,libkavri-dev,kavri-tools}_*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
  so=$(realpath "$unpacked/usr/lib/$triple/libkavri.so.1")
  [[ "$(file -b "$so")" = "$file_pattern"* ]] || fail "$so: $(file -b "$so")"
  names=$(readelf --dyn-syms -W "$so" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' | sort)
  [ "$names" = "$exported" ] || fail "$so does not export exactly the names of api/sets/exports.list"
  session_so=$(realpath "$unpacked/usr/lib/$triple/libkavri_session.so.0")
  [[ "$(file -b "$session_so")" = "$file_pattern"* ]] || fail "$session_so: $(file -b "$session_so")"
  session_names=$(readelf --dyn-syms -W "$session_so" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' | sort)
  [ "$session_names" = "$session_exported" ] || fail "$session_so does not export exactly the names of session/exports.list"
  # The packaged kavri under qemu-user, over the packaged library and, in place of the
  # target's libusb-1.0.so.0, the stand-in libusb with simulated instruments on its bus
  # (sim/standin, cross-compiled here): it lists them, and its spectra are compared with
  # those of this machine's kavri over kavri-sim's same instrument models once the
  # packages are installed (below).
  standin=$unpacked/standin
  mkdir -p "$standin"
  "$triple-g++" -std=c++20 -O2 -ffp-contract=off -Wno-psabi -shared -fPIC -I sim/standin -I sim -I . \
    -I /usr/include/libusb-1.0 sim/standin/standin_libusb.cpp sim/standin/standin_instruments.cpp \
    sim/instrument.cpp sim/lamp.cpp sim/zelto/zelto_instrument.cpp sim/ocean/ocean_instrument.cpp \
    -Wl,-soname,libusb-1.0.so.0 -Wl,--no-undefined -o "$standin/libusb-1.0.so.0"
  run_arm() {
    KAVRI_STANDIN_INSTRUMENTS=zelto=1,ocean=1 "$qemu" \
      -E LD_LIBRARY_PATH="$standin:$unpacked/usr/lib/$triple" "$unpacked/usr/bin/kavri" "$@"
  }
  [ "$(run_arm --version)" = "$(cat VERSION)" ] || fail "$arch kavri --version: $(run_arm --version)"
  # A C program built for the board against the unpacked libkavri-dev (its header and
  # link name), run under qemu-user: the ARM session library loads and answers.
  "$triple-gcc" -O2 -I "$unpacked/usr/include" tests/install/consumer/session_consumer.c \
    -L "$unpacked/usr/lib/$triple" -Wl,-rpath-link,"$unpacked/usr/lib/$triple" -lkavri_session -ldl \
    -o "$unpacked/session_consumer"
  session_answer=$("$qemu" -E LD_LIBRARY_PATH="$standin:$unpacked/usr/lib/$triple" "$unpacked/session_consumer")
  grep -q "^session consumer: version $(cat VERSION), reasons [1-9]" <<<"$session_answer" ||
    fail "the $arch session library answered: $session_answer"
  arm_list=$(run_arm list)
  [ "$(grep -c ' zelto ' <<<"$arm_list")" = 1 ] && [ "$(grep -c ' ocean ' <<<"$arm_list")" = 1 ] ||
    fail "$arch kavri list: $arm_list"
  run_arm acquire --all --csv "$arm_spectra/$arch.csv" >/dev/null
  echo "$arch: $(dpkg-deb -f "$root/debian-$arch"/libkavri1_*.deb Package Version Architecture | tr '\n' ' ')," \
       "$(wc -l <<<"$names") exports; libkavri-session0 $(wc -l <<<"$session_names") exports and answers;" \
       "kavri under $qemu lists $(wc -l <<<"$arm_list") simulated instruments"
done

# --- The signed repository.
repo=$root/debian-apt
scripts/build-apt-repo.sh "$repo" "$out" "$root/debian-arm64" "$root/debian-armhf"
for arch in amd64 arm64 armhf; do
  for package in libkavri1 libkavri-session0; do
    grep -q "^Package: $package\$" "$repo/dists/"*"/main/binary-$arch/Packages" || fail "the repository has no $package for $arch"
  done
done
apt_dir=$(mktemp -d)
chmod 755 "$apt_dir"   # apt fetches as its own user, _apt
# apt_with KEYRING ARGS...: apt-get with the repository as its only source, signed-by KEYRING.
apt_with() {
  local keyring=$1; shift
  local state=$apt_dir/$(basename "$keyring" .gpg)
  mkdir -p "$state/sources" "$state/lists/partial"
  sed "s|^Signed-By: .*|Signed-By: $keyring|" "$repo/kavri.sources" >"$state/sources/kavri.sources"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y -o DPkg::Lock::Timeout=600 \
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$state/sources" \
    -o Dir::State::Lists="$state/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= "$@"
}
mkdir -m 700 "$apt_dir/wrong-key"
GNUPGHOME=$apt_dir/wrong-key gpg --batch --quiet --passphrase '' \
  --quick-generate-key 'not the repository <wrong@example.invalid>' ed25519 sign 1d
GNUPGHOME=$apt_dir/wrong-key gpg --batch --quiet --export >"$apt_dir/wrong.gpg"
refused=$(apt_with "$apt_dir/wrong.gpg" update 2>&1) && fail "apt accepted the repository with a wrong key: $refused"
grep -q "is not signed" <<<"$refused" || fail "apt's refusal of a wrong key: $refused"
echo "a wrong key: apt refuses the repository ($(grep -o 'NO_PUBKEY [0-9A-F]*' <<<"$refused" | head -1))"

apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"
}
# Those of the packages this machine has, installed or only configured (removed, not
# purged): a leftover may be any part of them.
installed() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
    awk 'substr($1, 2, 1) != "n" { print $2 }' || true
}
group_before=$(getent group kavri || true)
remove() {
  local present
  present=$(installed)
  [ -z "$present" ] || apt_get purge $present >/dev/null
  # The group kavri-udev made, when it was not there before (Debian leaves system groups
  # after a purge; this machine is shared, so the stage leaves it as it found it).
  if [ -z "$group_before" ] && getent group kavri >/dev/null; then
    $sudo delgroup --system --quiet kavri || true
  fi
}

exec 9>/tmp/kavri-debian-stage.lock
flock 9
work=$(mktemp -d)
trap 'remove; rm -rf "$work" "$apt_dir" "$arm_spectra"' EXIT
remove
window_start=$(date +%s)
apt_with "$repo/kavri-archive-keyring.gpg" update >/dev/null
apt_with "$repo/kavri-archive-keyring.gpg" install --no-install-recommends "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$(dpkg-deb -f "$out/${package}"_*.deb Version)" ] ||
    fail "$package is not installed from the repository"
done
echo "installed from the signed repository with apt: ${packages[*]}"
# What the packages put on the machine (directories aside): none of it may stay.
shipped=$(dpkg -L "${packages[@]}" | while read -r f; do [ -d "$f" ] || echo "$f"; done)

getent group kavri >/dev/null || fail "kavri-udev made no group kavri"
grep -q 'GROUP="kavri"' /lib/udev/rules.d/60-kavri.rules || fail "the udev rules do not use the group kavri"

# Everything below from the system alone: no build paths, no PYTHONPATH, a fresh directory.
cd "$work"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset PYTHONPATH KAVRI_LIBRARY LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
system_library=$(realpath "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkavri.so.1")

readelf -d "$system_library" | grep -q 'Library soname: \[libkavri\.so\.1\]' || fail "SONAME is not libkavri.so.1"
system_session=$(realpath "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkavri_session.so.0")
readelf -d "$system_session" | grep -q 'Library soname: \[libkavri_session\.so\.0\]' || fail "the session library's SONAME is not libkavri_session.so.0"
grep -q 'libkavri_session\.so\.0 ' <<<"$(ldconfig -p)" || fail "the loader's cache has no libkavri_session.so.0"
! readelf -d /usr/bin/kavri | grep -q 'R.*PATH' || fail "/usr/bin/kavri has a run path"
! readelf -d "$system_session" | grep -q 'R.*PATH' || fail "$system_session has a run path"
man -w kavri kavri-sim kavri-tango >/dev/null || fail "no man pages"
# One version: the tool, its man page and the packages'.
version=$(cat "$top/VERSION")
[ "$(kavri --version)" = "$version" ] || fail "kavri --version says $(kavri --version), VERSION $version"
for page in kavri kavri-sim kavri-tango; do
  zcat "$(man -w "$page")" | grep -q "^\.TH .*\"$page $version\"" || fail "$page(1) is not of version $version"
done
# kavri(1) documents kavri view, and the packaged kavri has it; the pages name the
# installed documentation, and what they name is there.
zcat "$(man -w kavri)" | grep -q 'kavri view' || fail "kavri(1) does not document kavri view"
kavri view --help >/dev/null || fail "the packaged kavri has no view"
zcat "$(man -w kavri)" | grep -q '/usr/share/doc/kavri\\-tools/docs/' &&
  zcat "$(man -w kavri-tango)" | grep -q '/etc/kavri\\-tango/INSTANCE.conf' ||
  fail "the man pages do not name the installed documentation and configuration"
# The ARM kavri's spectra are this machine's, bit for bit: pixel, wavelength (to the
# last digit written) and counts of both instruments (the rows in any order: each
# instrument has a thread of its own). On armhf the simulated zelto instrument's noise
# differs (the model seeds it with std::hash of its serial number, 32 bits wide there):
# its counts are left out of the comparison, its wavelengths are not.
kavri-sim --zelto 1 --ocean 1 -- kavri acquire --all --csv amd64.csv >/dev/null
rows() {  # FILE ARCH: the compared columns, sorted
  awk -F, -v OFS=, -v arch="$2" 'NR > 1 { if (arch == "armhf" && $8 == "zelto") $7 = "-"; print $1, $2, $3, $4, $5, $6, $7 }' "$1" | sort
}
for arch in arm64 armhf; do
  if ! diff <(rows amd64.csv "$arch") <(rows "$arm_spectra/$arch.csv" "$arch") >spectra.diff; then
    head -6 spectra.diff >&2
    fail "the $arch kavri's spectra differ from amd64's (< amd64, > $arch)"
  fi
done
echo "arm64 and armhf kavri: the same $(( $(wc -l <amd64.csv) - 1 )) spectrum rows as amd64's"

# autopkgtest's tests, as its runner runs them: from the source tree, each with a
# directory of its own in AUTOPKGTEST_TMP, their Depends installed (all of them are).
step=$(date +%s)
tests=$(sed -n 's/^Tests: *//p' "$top/debian/tests/control")
[ -n "$tests" ] || fail "debian/tests/control names no tests"
for test in $tests; do
  mkdir -p "$work/autopkgtest-$test"
  (cd "$top" && AUTOPKGTEST_TMP=$work/autopkgtest-$test "debian/tests/$test") >"$work/$test.log" 2>&1 ||
    { cat "$work/$test.log" >&2; fail "autopkgtest $test failed"; }
  echo "autopkgtest $test: pass: $(tail -1 "$work/$test.log")"
done
autopkgtest_seconds=$(seconds "$step")

# The view's page in chromium; kavri-tango@lab as its unit starts it, against a real Tango
# database.
step=$(date +%s)
KAVRI_SIM=/usr/bin/kavri-sim KAVRI_CLI=/usr/bin/kavri node "$top/tests/install/packaged_view.mjs"
view_seconds=$(seconds "$step")
unit=/lib/systemd/system/kavri-tango@.service
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "${unit%@.service}@lab.service" || fail "systemd-analyze verify: $unit"
fi
step=$(date +%s)
python3 "$top/tests/install/packaged_tango.py" "$top"
echo "the view's page checked in $view_seconds s, kavri-tango@lab in $(seconds "$step") s"

# An instance the administrator enabled: its link goes with the purge.
$sudo systemctl enable kavri-tango@lab.service 2>/dev/null
instance_link=/etc/systemd/system/multi-user.target.wants/kavri-tango@lab.service
[ -L "$instance_link" ] || fail "systemctl enable made no $instance_link"

cd "$top"
remove
[ -z "$(installed)" ] || fail "still installed: $(installed)"
[ ! -L "$instance_link" ] || fail "the purge left $instance_link"
left=$(while read -r f; do [ ! -e "$f" ] && [ ! -L "$f" ] || echo "$f"; done <<<"$shipped")
[ -z "$left" ] && ! ldconfig -p | grep -q libkavri || fail "the packages left files behind: $left"
echo "installed, checked and removed in $(seconds "$window_start") s: ${packages[*]}"
echo "70-debian: builds $first_build s and $second_build s, ARM $cross_builds s, autopkgtest" \
     "$autopkgtest_seconds s, all $(seconds "$stage_start") s"

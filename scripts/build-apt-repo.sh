#!/usr/bin/env bash
# Makes a signed apt repository of the Debian packages (scripts/build-debs.sh's, for any of
# amd64, arm64 and armhf) for a lab's own machines, with apt-ftparchive and gpg:
#   OUT/pool/main/*.deb                      the packages
#   OUT/dists/SUITE/main/binary-ARCH/Packages(.gz)   amd64, arm64, armhf
#   OUT/dists/SUITE/Release, InRelease, Release.gpg  signed
#   OUT/kavri-archive-keyring.gpg            the public key, for /etc/apt/keyrings
#   OUT/kavri.sources                        the sources entry (signed-by that key)
#
#   scripts/build-apt-repo.sh [--gnupghome DIR] [--uri URI] [--suite SUITE] OUT DEB_OR_DIR...
#   --gnupghome DIR  sign with the secret key in DIR (a GnuPG home, kept by the lab outside
#                    any repository); a DIR without one gets a new key. Without the
#                    option, a key is made for this run alone in a temporary home and
#                    deleted with it (CI).
#   --uri URI        where machines will reach OUT (default file:OUT), for kavri.sources:
#                    http://server/kavri-apt (any static web server) or file:/srv/kavri-apt
#   --suite SUITE    the suite (default: this machine's Debian codename)
# The secret key is never written into OUT nor printed.
set -euo pipefail
gnupghome="" uri="" suite=""
while [ $# -gt 0 ]; do
  case $1 in
    --gnupghome) gnupghome=$2; shift 2 ;;
    --uri) uri=$2; shift 2 ;;
    --suite) suite=$2; shift 2 ;;
    -*) echo "build-apt-repo: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
out=$(realpath -m "$1"); shift
uri=${uri:-file:$out}
suite=${suite:-$(. /etc/os-release && echo "${VERSION_CODENAME:-stable}")}
architectures="amd64 arm64 armhf"

temporary=$(mktemp -d)
trap 'rm -rf "$temporary"' EXIT
if [ -z "$gnupghome" ]; then
  gnupghome=$temporary/gnupg
fi
mkdir -p "$gnupghome"
chmod 700 "$gnupghome"
gpg_() { gpg --homedir "$gnupghome" --batch --quiet --no-tty "$@"; }
if ! gpg_ --list-secret-keys --with-colons 2>/dev/null | grep -q '^sec'; then
  # A signing key without passphrase: the repository is signed unattended.
  gpg_ --passphrase '' --quick-generate-key \
    "libkavri apt repository <maintainers@users.noreply.c-seed-f7410fae.example>" ed25519 sign 2y
fi
fingerprint=$(gpg_ --list-secret-keys --with-colons | awk -F: '$1 == "fpr" { print $10; exit }')

rm -rf "$out"
mkdir -p "$out/pool/main"
for item in "$@"; do
  if [ -d "$item" ]; then
    find "$item" -maxdepth 1 -name '*.deb' -exec cp {} "$out/pool/main/" \;
  else
    cp "$item" "$out/pool/main/"
  fi
done
ls "$out"/pool/main/*.deb >/dev/null 2>&1 || { echo "build-apt-repo: no .deb given" >&2; exit 1; }

cd "$out"
for arch in $architectures; do
  dir=dists/$suite/main/binary-$arch
  mkdir -p "$dir"
  apt-ftparchive --arch "$arch" packages pool/main >"$dir/Packages"
  gzip -9n <"$dir/Packages" >"$dir/Packages.gz"
done
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=libkavri \
  -o APT::FTPArchive::Release::Label=libkavri \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Architectures="$architectures" \
  -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::Description="libkavri packages" \
  release "dists/$suite" >"$temporary/Release"
mv "$temporary/Release" "dists/$suite/Release"
gpg_ --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
  --output "dists/$suite/InRelease" "dists/$suite/Release"
gpg_ --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
  --output "dists/$suite/Release.gpg" "dists/$suite/Release"
gpg_ --export "$fingerprint" >kavri-archive-keyring.gpg

cat >kavri.sources <<EOF
Types: deb
URIs: $uri
Suites: $suite
Components: main
Signed-By: /etc/apt/keyrings/kavri-archive-keyring.gpg
EOF
echo "build-apt-repo: $out: $(ls pool/main | wc -l) packages for $architectures, suite $suite," \
     "signed by $fingerprint"

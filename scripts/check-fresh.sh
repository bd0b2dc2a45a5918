#!/usr/bin/env bash
# The README's commands on a really fresh machine: makes a clean Debian 12 root with
# mmdebstrap (minbase, plus git, ca-certificates and sudo), clones the committed tree into
# it and runs the main job there; with --all, the whole test command (`bash .ci/run`) too.
#   scripts/check-fresh.sh          the main job (two minutes or so)
#   scripts/check-fresh.sh --all    the main job, then the test command (half an hour and more)
#   scripts/check-fresh.sh --bench  the main job, then the benchmark command (scripts/bench.sh)
#   KAVRI_FRESH_DIR=DIR   where the root is made (default build/fresh-root); it must not exist
#   KAVRI_FRESH_KEEP=1    leave the root there afterwards (it is removed otherwise)
# The root gets the machine's own apt sources (their Debian 12 entries) and apt Acquire
# settings (a mirror, a proxy), and the machine's CA certificates, as a lab behind a
# TLS-inspecting proxy needs; the proxy variables of the environment go in with the job.
# Needs root (through sudo otherwise): the root is made, then entered in a mount namespace
# of its own with /proc, /sys and /dev mounted in, all gone when the job ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

then=""
case "${1:-}" in
  --all) then="bash .ci/run" ;;
  --bench) then="scripts/bench.sh" ;;
  "") ;;
  *) echo "usage: scripts/check-fresh.sh [--all | --bench]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=KAVRI_FRESH_DIR,KAVRI_FRESH_KEEP,KAVRI_JOBS,http_proxy,https_proxy,no_proxy,HTTP_PROXY,HTTPS_PROXY,NO_PROXY,NODE_EXTRA_CA_CERTS \
    "$0" "$@"
fi
command -v mmdebstrap >/dev/null || { echo "check-fresh: needs mmdebstrap (scripts/install-deps.sh fresh)" >&2; exit 2; }

root=$(realpath -m "${KAVRI_FRESH_DIR:-build/fresh-root}")
if [ -e "$root" ]; then
  echo "check-fresh: $root already exists; remove it or set KAVRI_FRESH_DIR" >&2
  exit 2
fi
commit=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "check-fresh: uncommitted changes are left out: the root gets commit $commit"

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  [ "${KAVRI_FRESH_KEEP:-0}" = 1 ] && { echo "check-fresh: root kept in $root"; return; }
  # Nothing is mounted there any more (the mounts lived in the job's namespace); never
  # remove through a mount that is somehow left.
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "check-fresh: something is still mounted under $root: left there" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT

# The machine's Debian 12 sources (one-line and deb822 entries whose suite is bookworm or
# one of its -updates, -security and -backports suites), nothing of other vendors.
suite='^bookworm(-updates|-security|-backports)?$'
lines=$work/debian.list
stanzas=$work/debian.sources
: >"$lines"; : >"$stanzas"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  awk -v suite="$suite" '$1 == "deb" || $1 == "deb-src" {
      i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) ~ suite) print }' "$file" >>"$lines"
done
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk -v suite="$suite" 'BEGIN { RS = ""; ORS = "\n\n" } {
      keep = 0; n = split($0, lines, "\n")
      for (l = 1; l <= n; l++) {
        if (tolower(lines[l]) ~ /^enabled:[ \t]*no/) { keep = 0; break }
        if (tolower(lines[l]) ~ /^suites:/) {
          m = split(substr(lines[l], 8), words, /[ \t]+/)
          for (w = 1; w <= m; w++) if (words[w] ~ suite) keep = 1
        }
      }
      if (keep) print }' "$file" >>"$stanzas"
done
sources=()
for file in "$lines" "$stanzas"; do [ ! -s "$file" ] || sources+=("$file"); done
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-fresh: the machine's apt sources name no Debian 12 (bookworm) suite" >&2
  exit 2
fi
# The machine's apt Acquire settings (mirror validity, proxy), file by file.
aptopts=()
for file in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$file" ] && grep -q '^[[:space:]]*Acquire' "$file" && aptopts+=("--aptopt=$file")
done

echo "=== check-fresh: a clean Debian 12 root in $root"
start=$(date +%s)
mmdebstrap --quiet --mode=root --variant=minbase --include=git,ca-certificates,sudo \
  "${aptopts[@]}" bookworm "$root" "${sources[@]}"
# The machine's CA certificates (its bundle, with any local authority in it), kept through
# every later update-ca-certificates in the root.
cp /etc/ssl/certs/ca-certificates.crt "$root/usr/local/share/ca-certificates/machine-bundle.crt"
chroot "$root" update-ca-certificates >/dev/null 2>&1
git clone --quiet --no-hardlinks --no-checkout "$top" "$root/root/libkavri"
git -C "$root/root/libkavri" checkout --quiet --detach "$commit"
echo "=== check-fresh: root made and commit $(git rev-parse --short "$commit") cloned in $(( $(date +%s) - start )) s"

# The job, as a new user would run it: a login shell's environment, the proxy variables
# of this one and NODE_EXTRA_CA_CERTS (node's extra authorities) when set.
job='cd /root/libkavri && scripts/main-job.sh'
[ -z "$then" ] || job="$job && $then"
environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
             TERM=dumb CI=true)
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY NODE_EXTRA_CA_CERTS KAVRI_JOBS; do
  [ -z "${!name:-}" ] || environment+=("$name=${!name}")
done
status=0
# The root becomes the namespace's own root (pivot_root, not a plain chroot), so that the
# tests that make user namespaces of their own (unshare -r) may: the kernel refuses that to
# a chrooted process.
unshare --mount --propagation private bash -c '
  set -e
  root=$1; shift
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mkdir -p "$root/.host"
  cd "$root"
  pivot_root . .host
  exec chroot . /bin/sh -c "umount -l /.host && rmdir /.host && exec /usr/bin/env -i \"\$@\"" sh "$@"' \
  bash "$root" "${environment[@]}" bash -c "$job" </dev/null || status=$?
echo "=== check-fresh: the job ended with status $status after $(( $(date +%s) - start )) s"
exit "$status"

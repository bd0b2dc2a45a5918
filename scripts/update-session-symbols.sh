#!/usr/bin/env bash
# update-session-symbols.sh: adds to debian/libkavri-session0.symbols every name of
# session/exports.list it lacks, with the version that first exports it (VERSION's), and
# keeps the names sorted. A name that left the list is only reported: taking a name away
# breaks callers built against it (a new SONAME, session/CMakeLists.txt), so that edit is
# made by hand. The test install.debian_symbols fails until the two agree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
symbols=$top/debian/libkavri-session0.symbols
version=$(head -n 1 "$top/VERSION" | tr -d '[:space:]')
listed=$(grep '^kavri_session_' "$top/session/exports.list" | LC_ALL=C sort -u)
known=$(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$symbols" | LC_ALL=C sort -u)
added=$(comm -23 <(echo "$listed") <(echo "$known"))
gone=$(comm -13 <(echo "$listed") <(echo "$known"))
{
  grep -v '^ ' "$symbols"
  { grep '^ ' "$symbols"; [ -z "$added" ] || sed "s/^\(.*\)$/ \1@Base $version/" <<<"$added"; } | LC_ALL=C sort
} >"$symbols.new"
mv "$symbols.new" "$symbols"
echo "update-session-symbols: $(grep -c . <<<"$added" || true) names added with version $version"
if [ -n "$gone" ]; then
  echo "update-session-symbols: in the symbols file but no longer exported (remove by hand, with a new SONAME):" $gone >&2
  exit 1
fi

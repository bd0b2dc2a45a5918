#!/usr/bin/env bash
# Prints debian/changelog's version after checking it against the project's one version
# (VERSION): the same, or with a packaging-only part, "+local1" and/or a Debian revision
# "-2" (0.1.0+local1-2). scripts/build-debs.sh builds nothing else.
#   scripts/debian-version.sh [TREE]
set -euo pipefail
top=$(realpath "${1:-$(dirname "$0")/..}")
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
project=$(cat "$top/VERSION")
upstream=${version#*:}
upstream=${upstream%-*}
upstream=${upstream%%+*}
if [ "$upstream" != "$project" ]; then
  echo "debian/changelog is at $version (upstream $upstream), VERSION at $project" >&2
  exit 1
fi
echo "$version"

#!/usr/bin/env bash
# Prints debian/changelog's version after checking it against the project's one version
# (VERSION) and the source format (debian/source/format, 3.0 (native)): the same, or with
# a packaging-only suffix "+SUFFIX" (0.1.0+local1, 0.1.0+lab2). A native package has no
# Debian revision: dpkg-source -b refuses a version with one ("0.1.0-2").
# scripts/build-debs.sh builds nothing else.
#   scripts/debian-version.sh [TREE]
set -euo pipefail
top=$(realpath "${1:-$(dirname "$0")/..}")
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
project=$(cat "$top/VERSION")
format=$(cat "$top/debian/source/format")
if [ "$format" != "3.0 (native)" ]; then
  echo "debian/source/format is '$format'; this check knows 3.0 (native) only" >&2
  exit 1
fi
if [[ "$version" = *-* || "$version" = *:* ]]; then
  echo "debian/changelog is at $version: a native package has no Debian revision or epoch" \
       "(use $project+SUFFIX)" >&2
  exit 1
fi
if [ "${version%%+*}" != "$project" ] || [[ ! "$version" =~ ^[0-9.]+(\+[a-z0-9.+]+)?$ ]]; then
  echo "debian/changelog is at $version (upstream ${version%%+*}), VERSION at $project" \
       "(allowed: $project or $project+SUFFIX)" >&2
  exit 1
fi
echo "$version"

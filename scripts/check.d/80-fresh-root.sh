#!/usr/bin/env bash
# The main job in a clean Debian 12 root (scripts/check-fresh.sh): the package lists name
# everything it needs from Debian. The whole test command there: scripts/check-fresh.sh --all.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath -m "${KAVRI_BUILD_ROOT:-build}/fresh-root")
# A root an interrupted run left behind (its mounts went with that run's namespace).
if [ -e "$root" ] && ! findmnt -rn -o TARGET | grep -q "^$root/"; then
  rm -rf "$root"
fi
KAVRI_FRESH_DIR="$root" scripts/check-fresh.sh

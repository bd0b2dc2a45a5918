#!/usr/bin/env bash
# The main job in a clean Debian 12 root (scripts/check-fresh.sh): the package lists name
# everything it needs from Debian. The whole test command there: scripts/check-fresh.sh --all.
set -euo pipefail
cd "$(dirname "$0")/../.."
KAVRI_FRESH_DIR="${KAVRI_BUILD_ROOT:-$PWD/build}/fresh-root" scripts/check-fresh.sh

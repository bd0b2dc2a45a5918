#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: each stage in scripts/check.d/,
# in order. Stops at the first stage that fails.
#   KAVRI_SKIP_INSTALL=1   skip installing Debian packages
#   KAVRI_BUILD_ROOT=DIR   where the stages build (default build/)
#   KAVRI_JOBS=N           parallel build and test jobs (default: the CPU count)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${KAVRI_SKIP_INSTALL:-0}" = 1 ] || scripts/install-deps.sh

export KAVRI_JOBS=${KAVRI_JOBS:-$(nproc)}
for stage in scripts/check.d/*.sh; do
  echo "=== ${stage#scripts/check.d/}"
  start=$(date +%s)
  bash "$stage"
  echo "=== ${stage#scripts/check.d/} passed in $(( $(date +%s) - start )) s"
done
echo "=== all checks passed"

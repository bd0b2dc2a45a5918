#!/usr/bin/env bash
# Installs every Debian package the build and tests need: the lists in .ci/packages/,
# after the set-up steps in .ci/setup.d/ (for example an extra architecture).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

for step in "$top"/.ci/setup.d/*.sh; do
  [ -e "$step" ] && $sudo bash "$step"
done

packages=$(cat "$top"/.ci/packages/*.txt | sed -e 's/#.*//' | tr -s ' \n' '\n' | sort -u | tr '\n' ' ')
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

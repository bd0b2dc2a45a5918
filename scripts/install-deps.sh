#!/usr/bin/env bash
# Installs the Debian packages (and npm modules) that the given purposes need; with no
# purpose, those of every purpose (what the test command runs).
#   scripts/install-deps.sh                 everything: every build and test stage
#   scripts/install-deps.sh main            the main job: kavri-sim and the kavri tool
#   scripts/install-deps.sh library         building the library alone (a lab machine)
#   scripts/install-deps.sh --list [P...]   print the packages, install nothing
# A purpose P is .ci/packages/P.txt: package names, '#' comments, and '@OTHER' lines that
# take in purpose OTHER's list. Before installing, .ci/setup.d/P.sh runs for each purpose
# asked (for example to add a foreign architecture); after, `npm ci` runs in every
# directory named in .ci/npm/P.txt. A node already on the machine is used as it is (node and
# npm on PATH: nodejs and npm are then left out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then
  for f in "$top"/.ci/packages/*.txt; do purposes+=("$(basename "$f" .txt)"); done
fi

# Every purpose asked, with the ones they take in, each once.
declare -A seen=()
order=()
take() {
  local p=$1
  [ -z "${seen[$p]:-}" ] || return 0
  seen[$p]=1
  local file=$top/.ci/packages/$p.txt
  if [ ! -f "$file" ]; then
    echo "install-deps: no such purpose: $p (see .ci/packages/)" >&2
    exit 2
  fi
  local other
  for other in $(sed -n 's/^@\([A-Za-z0-9_-]*\).*/\1/p' "$file"); do take "$other"; done
  order+=("$p")
}
for p in "${purposes[@]}"; do take "$p"; done

packages=$(for p in "${order[@]}"; do sed -e 's/#.*//' -e '/^@/d' "$top/.ci/packages/$p.txt"; done |
           tr -s ' \t\n' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ')
if [ "$list_only" = 1 ]; then
  echo "$packages" | tr ' ' '\n' | sed '/^$/d'
  exit 0
fi

for p in "${order[@]}"; do
  step=$top/.ci/setup.d/$p.sh
  [ ! -e "$step" ] || $sudo bash "$step"
done

# A node of the machine's own (node and npm on PATH, from wherever) is used as it is: Debian's
# nodejs and npm are installed only where there is none (Debian's npm conflicts with other
# builds of node that bring their npm with them).
if command -v node >/dev/null && command -v npm >/dev/null; then
  packages=$(echo "$packages" | tr ' ' '\n' | grep -vx -e nodejs -e npm | tr '\n' ' ')
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

for p in "${order[@]}"; do
  npm_list=$top/.ci/npm/$p.txt
  [ -f "$npm_list" ] || continue
  for dir in $(sed -e 's/#.*//' "$npm_list"); do
    (cd "$top/$dir" && npm ci --no-audit --no-fund --loglevel=error)
  done
done

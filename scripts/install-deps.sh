#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12, as root.
#   scripts/install-deps.sh linux     host build, tests, sanitizers
#   scripts/install-deps.sh windows   also the i686 cross compiler, Wine and Lua's source
set -euo pipefail

want=${1:-linux}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

linux_packages=(build-essential cmake pkg-config python3 liblua5.1-0-dev lua5.1 nlohmann-json3-dev)

if [ "$want" = windows ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
fi

missing=()
check=("${linux_packages[@]}")
[ "$want" = windows ] && check+=(g++-mingw-w64-i686 wine wine32:i386 wine64)
for p in "${check[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

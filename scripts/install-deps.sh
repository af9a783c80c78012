#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Only packages that are missing are installed, so a second run is quick.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libssl-dev openssl
  libre2-dev libicu-dev libuchardet-dev
  libgtest-dev libgmock-dev zlib1g-dev libbrotli-dev
  xvfb xauth fonts-noto-cjk fonts-liberation2
)
case "${1:-}" in
  --bench) packages+=(libbenchmark-dev python3 libx11-dev libxdamage-dev) ;;
  --screenshot) packages+=(imagemagick) ;;
  --bench-download)
    packages+=(nginx-light libnginx-mod-stream curl aria2 gallery-dl python3 python3-requests
               python3-matplotlib time openssl libx11-dev libxdamage-dev libbenchmark-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get -o DPkg::Lock::Timeout=900 update -q
# Debian starts a service when its package is installed; nginx would then
# listen on every interface. The benchmark starts its own, on 127.0.0.1 only.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"

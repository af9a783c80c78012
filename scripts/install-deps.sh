#!/usr/bin/env bash
# Installs the Debian 12 packages that the project needs, only those missing,
# so a second run is quick.
# usage: install-deps.sh [--package | --test | --bench | --bench-download | --bench-archive |
#                         --screenshot | --icons]
# Without a mode: what building and running the program need. --package adds
# what building the .deb needs (cpack's dependency scan), --test what the tests
# need; the benchmark and picture modes add theirs to the test set.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  # Qt Linguist's tools, which make the notifications' translations.
  qt6-tools-dev qt6-l10n-tools
  libcurl4-openssl-dev libssl-dev
  libre2-dev libicu-dev libuchardet-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev
  help2man
  # The window's Chinese texts and its "Times New Roman" label.
  fonts-noto-cjk fonts-liberation2
)
test_packages=(
  libgtest-dev libgmock-dev zlib1g-dev libbrotli-dev openssl
  xvfb xauth xdotool x11-utils xdg-user-dirs
  desktop-file-utils appstream dpkg-dev file lintian
  # ThreadSanitizer and libFuzzer: clang and its runtimes.
  clang libclang-rt-14-dev
  # The HTTP/2 front that the transfer engine's tests put before the loopback mirror.
  nginx-light
  # The session bus that the window's notification tests start for themselves.
  dbus-daemon
  # The check of the code's format.
  clang-format
  # The check that the benchmark page is the report of its saved results.
  python3
  # systemd-analyze, which checks the watch list's user units.
  systemd
)
case "${1:-}" in
  "") ;;
  --package) packages+=(dpkg-dev file) ;;
  --test) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" libbenchmark-dev python3 libx11-dev libxdamage-dev) ;;
  --screenshot) packages+=("${test_packages[@]}" imagemagick dunst) ;;
  --icons) packages=(librsvg2-bin) ;;
  # The archive's re-run: the download benchmark's nginx alone.
  --bench-archive) packages+=("${test_packages[@]}" libnginx-mod-stream python3) ;;
  --bench-download)
    packages+=("${test_packages[@]}" nginx-light libnginx-mod-stream curl aria2 python3
               python3-requests python3-matplotlib time libx11-dev libxdamage-dev
               libbenchmark-dev iproute2) ;;
  *) echo "install-deps.sh: unknown mode $1" >&2; exit 2 ;;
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
# listen on every interface. The tests and the benchmark start their own, on
# 127.0.0.1 only.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"

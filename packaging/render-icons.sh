#!/usr/bin/env bash
# Renders the icon's PNG sizes from icons/pixiv-downloader.svg. The PNGs are
# committed, so a build needs no SVG renderer; run this after changing the SVG.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/../scripts/install-deps.sh" --icons
for size in 48 256; do
  rsvg-convert -w "$size" -h "$size" -o "$here/icons/pixiv-downloader-$size.png" \
    "$here/icons/pixiv-downloader.svg"
done

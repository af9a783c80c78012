#!/usr/bin/env bash
# The .deb: CPack builds it from the build tree; its Depends must come from
# the libraries the program links, and it must hold the program, the launcher,
# the command-line program with its manual page, the desktop entry, the icons, the AppStream metainfo and the copyright file,
# the desktop entry and metainfo valid and matching each other, and lintian
# must find no error, no warning and no missing hardening in it.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$work"/pixiv-downloader_*.deb)"

depends="$(dpkg-deb --field "$deb" Depends)"
for library in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libre2- libicu libuchardet0; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done

dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents"
for path in ./usr/bin/pixiv_downloader ./usr/bin/pixiv-downloader \
    './usr/share/applications/.*\.desktop' './usr/share/metainfo/.*\.metainfo\.xml' \
    ./usr/share/icons/hicolor/scalable/apps/pixiv-downloader.svg \
    ./usr/share/icons/hicolor/48x48/apps/pixiv-downloader.png \
    ./usr/share/icons/hicolor/256x256/apps/pixiv-downloader.png \
    ./usr/share/doc/pixiv-downloader/copyright \
    ./usr/share/doc/pixiv-downloader/changelog.gz \
    ./usr/bin/pixiv-downloader-cli ./usr/share/man/man1/pixiv-downloader-cli.1.gz \
    ./usr/share/man/man1/pixiv-downloader.1.gz ./usr/share/man/man1/pixiv_downloader.1.gz; do
  grep -qx "$path" "$work/contents" || fail "missing $path"
done

dpkg-deb -x "$deb" "$work/root"
grep -q "MIT License" "$work/root/usr/share/doc/pixiv-downloader/copyright" || fail "copyright without the licence"
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "desktop entry invalid"
# validate-tree also checks that the metainfo's launchable names the entry.
appstreamcli validate-tree --no-net "$work/root" || fail "AppStream metainfo invalid"
# Informational tags shown too, since lintian files the hardening ones there.
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1 \
  || { cat "$work/lintian" >&2; fail "lintian finds an error or a warning (above)"; }
if grep 'hardening-' "$work/lintian" >&2; then fail "lintian finds a binary unhardened (above)"; fi
echo "package: as expected; Depends: $depends"

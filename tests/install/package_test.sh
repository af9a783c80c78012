#!/usr/bin/env bash
# The .deb: CPack builds it from the build tree; its Depends must come from
# the libraries the program links, and it must hold the program, the launcher,
# the command-line program with its manual page, the watch list's systemd user
# units and their script, the desktop entry, the icons, the AppStream metainfo, the copyright file
# and an example settings file that the program takes, naming every key,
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
for library in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libre2- libicu libuchardet0 libsqlite3-0; do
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
    ./usr/share/doc/pixiv-downloader/examples/config.toml \
    ./usr/bin/pixiv-downloader-cli ./usr/share/man/man1/pixiv-downloader-cli.1.gz \
    ./usr/share/man/man1/pixiv-downloader.1.gz ./usr/share/man/man1/pixiv_downloader.1.gz \
    ./usr/lib/systemd/user/pixiv-downloader-watch.service ./usr/lib/systemd/user/pixiv-downloader-watch.timer \
    ./usr/libexec/pixiv-downloader/pixiv-downloader-watch; do
  grep -qx "$path" "$work/contents" || fail "missing $path"
done

dpkg-deb -x "$deb" "$work/root"
grep -q "MIT License" "$work/root/usr/share/doc/pixiv-downloader/copyright" || fail "copyright without the licence"
# The watch service runs the installed script with the installed program.
grep -qx "ExecStart=/usr/libexec/pixiv-downloader/pixiv-downloader-watch /usr/bin/pixiv-downloader-cli" \
  "$work/root/usr/lib/systemd/user/pixiv-downloader-watch.service" || fail "the watch service runs something else"
# The example with every key taken out of its comment: each one is a key the
# program knows, with a value it takes, and no key is left to the build.
example="$work/root/usr/share/doc/pixiv-downloader/examples/config.toml"
sed -E 's/^# ([a-z_]+ = )/\1/' "$example" >"$work/example.toml"
"$work/root/usr/bin/pixiv-downloader-cli" --config "$work/example.toml" settings >"$work/settings" 2>&1 \
  || fail "the example settings file is refused: $(cat "$work/settings")"
if grep -v '^#' "$work/settings" | grep -v "# $work/example.toml:[0-9]*$" >&2; then
  fail "keys the example settings file does not name (above)"
fi
for man in pixiv-downloader pixiv-downloader-cli; do
  for section in EXAMPLES FILES ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
    # Read whole first: under pipefail, grep -q stopping early could fail zcat on SIGPIPE.
    page="$(zcat "$work/root/usr/share/man/man1/$man.1.gz")"
    grep -q "^\.SH \"\?$section\"\?$" <<<"$page" \
      || fail "man $man has no $section section"
  done
done
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "desktop entry invalid"
# validate-tree also checks that the metainfo's launchable names the entry.
appstreamcli validate-tree --no-net "$work/root" || fail "AppStream metainfo invalid"
# Informational tags shown too, since lintian files the hardening ones there.
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian" 2>&1 \
  || { cat "$work/lintian" >&2; fail "lintian finds an error or a warning (above)"; }
if grep 'hardening-' "$work/lintian" >&2; then fail "lintian finds a binary unhardened (above)"; fi
echo "package: as expected; Depends: $depends"

#!/usr/bin/env bash
# The installed program on its own: builds the .deb, installs it into a scratch
# root, moves the build tree out of the way, and runs the installed binaries.
# --version and --help must work without a display, the command-line program
# must give the same version and have its manual page; under Xvfb, the
# launcher started with a settings file that leads every request to a loopback
# mirror (a program of its own, copied out of the build tree first), typing a
# Tag and a Page and pressing the search button must save that page's images
# into the pictures folder. The window shows the installed icon.
# Not a ctest test: moving the build tree would pull it from under the others.
# usage: installed_program.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
moved="$build.moved-away"
xvfb_pid="" program_pid="" mirror_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$mirror_pid" ] && kill "$mirror_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -d "$moved" ] && mv "$moved" "$build"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "installed program: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
dpkg-deb -x "$(ls "$work"/deb/pixiv-downloader_*.deb)" "$work/root"
cp "$build/tests/mirror_server" "$work/mirror_server"
mv "$build" "$moved"
program="$work/root/usr/bin/pixiv_downloader"
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

version="$("${no_display[@]}" "$program" --version)" || fail "--version failed"
[[ "$version" =~ ^pixiv_downloader\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed: $version"
help="$("${no_display[@]}" "$program" --help)" || fail "--help failed"
[ "$(printf '%s\n' "$help" | wc -l)" -eq 1 ] && [[ "$help" == usage:* ]] || fail "--help printed: $help"
cli="$work/root/usr/bin/pixiv-downloader-cli"
cli_version="$("$cli" --version)" || fail "pixiv-downloader-cli --version failed"
[ "$cli_version" = "pixiv-downloader-cli ${version#pixiv_downloader }" ] \
  || fail "pixiv-downloader-cli --version printed: $cli_version"
[[ "$(zcat "$work/root/usr/share/man/man1/pixiv-downloader-cli.1.gz")" == *"Exit status"* ]] \
  || fail "the manual page of pixiv-downloader-cli has no exit status"
status=0
"${no_display[@]}" "$program" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] && grep -qx "no display: set DISPLAY or run under a desktop session" "$work/err" \
  || fail "without a display: exit $status, stderr: $(cat "$work/err")"

# The file exists before Xvfb starts: the redirection of a background command
# happens in the child, so the loop below could otherwise read it first.
: >"$work/display"
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
display=""
# Xvfb writes its display's number once it takes connections: polled for.
for _ in $(seq 100); do
  display="$(tr -dc 0-9 <"$work/display")"
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

# The mirror writes its address once it listens; the loop waits for the file.
"$work/mirror_server" "$work/mirror-address" >"$work/requests" 2>"$work/mirror-errors" &
mirror_pid=$!
for _ in $(seq 300); do
  [ -s "$work/mirror-address" ] && break
  sleep 0.1
done
read -r base ca <"$work/mirror-address" || fail "the mirror did not start: $(cat "$work/mirror-errors")"

home="$work/home"
mkdir -p "$home/Pictures" "$home/.config/pixiv-downloader" "$work/xdg-runtime"
chmod 700 "$work/xdg-runtime"
echo 'XDG_PICTURES_DIR="$HOME/Pictures"' >"$home/.config/user-dirs.dirs"
printf 'api_base = "%s"\nimage_base = "%s"\nweb_base = "%s"\nca_file = "%s"\n' "$base" "$base" "$base" "$ca" \
  >"$home/.config/pixiv-downloader/config.toml"
(cd "$work" && exec env -u XDG_CONFIG_HOME -u XDG_CONFIG_DIRS -u XDG_STATE_HOME HOME="$home" \
   XDG_RUNTIME_DIR="$work/xdg-runtime" XDG_DATA_DIRS="$work/root/usr/share:/usr/share" QT_QPA_PLATFORM=xcb \
   "$work/root/usr/bin/pixiv-downloader") \
  >"$work/out" 2>"$work/err" &
program_pid=$!
errors="$home/.local/state/pixiv-downloader/errors.log"
window="$(timeout 30 xdotool search --sync --name '^Virelmo @Lumbrosk Yorvane$' | head -n 1)" \
  || fail "the window did not appear: $(cat "$work/err" "$errors" 2>/dev/null)"
# XDG_DATA_DIRS above is where the scratch root's icons are, as /usr/share.
# xprop's answer is read whole before it is searched: grep -q would stop at the
# first match and, under pipefail, the icon's long answer would fail on SIGPIPE.
# The icon may also be set a moment after the title, so it is polled for.
icon=""
for _ in $(seq 50); do
  icon="$(xprop -id "$window" _NET_WM_ICON)" || true
  [[ "$icon" == *"_NET_WM_ICON(CARDINAL) = "* ]] && break
  sleep 0.1
done
[[ "$icon" == *"_NET_WM_ICON(CARDINAL) = "* ]] || fail "the window has no icon: $icon"
# Without a window manager the window's origin is its inner area's, so these
# are the positions the window places its Tag and Page fields and search button at.
xdotool mousemove --window "$window" 150 110 click 1 type cat
xdotool mousemove --window "$window" 150 160 click 1 type 1
xdotool mousemove --window "$window" 150 310 click 1
# The files are named only once whole; the loop waits for both names.
saved="$home/Pictures/pixivimg/cat"
for _ in $(seq 300); do
  [ -f "$saved/春.jpg" ] && [ -f "$saved/夏.jpg" ] && break
  sleep 0.1
done
kill "$mirror_pid"
wait "$mirror_pid" || true
mirror_pid=""
log="$(cat "$errors" 2>/dev/null)"
[ "$(cat "$saved/春.jpg" 2>/dev/null)" = "image of 春" ] && [ "$(cat "$saved/夏.jpg" 2>/dev/null)" = "image of 夏" ] \
  || fail "the page's images were not saved; requests: $(cat "$work/requests"); errors.log: $log"
grep -q "page=1&keyword=cat&" "$work/requests" || fail "no request for page 1 of cat: $(cat "$work/requests")"
grep -q "pixiv-downloader: started in $home/Pictures" <<<"$log" || fail "errors.log names no start: $log"
if grep -qi "module\|cannot be loaded\|no such file" <<<"$log"; then
  fail "errors.log names a missing part of the program: $log"
fi
echo "installed program: as expected; the launcher saved $(ls "$saved" | tr '\n' ' ')from the loopback mirror"

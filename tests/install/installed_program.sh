#!/usr/bin/env bash
# The installed program on its own: installs the build into a DESTDIR, moves
# the build tree out of the way, and runs the installed binary. --version and
# --help must work without a display, the command-line program must give the
# same version and have its manual page; under Xvfb, typing a Tag and a Page and
# pressing the search button must reach the network code, which fails at the
# unreachable proxy this test names (so no request leaves the machine).
# Not a ctest test: moving the build tree would pull it from under the others.
# usage: installed_program.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
moved="$build.moved-away"
xvfb_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -d "$moved" ] && mv "$moved" "$build"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "installed program: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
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
zcat "$work/root/usr/share/man/man1/pixiv-downloader-cli.1.gz" | grep -q "Exit status" \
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
for _ in $(seq 100); do
  display="$(tr -dc 0-9 <"$work/display")"
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

mkdir "$work/run" "$work/run/pixivimg" "$work/xdg-runtime"
chmod 700 "$work/xdg-runtime"
(cd "$work/run" && XDG_RUNTIME_DIR="$work/xdg-runtime" https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
   QT_QPA_PLATFORM=xcb exec "$program") >"$work/out" 2>"$work/err" &
program_pid=$!
window="$(timeout 30 xdotool search --sync --name '^Virelmo @Lumbrosk Yorvane$' | head -n 1)" \
  || fail "the window did not appear: $(cat "$work/err")"
# Without a window manager the window's origin is its inner area's, so these
# are the positions the window places its Tag and Page fields and search button at.
xdotool mousemove --window "$window" 150 110 click 1 type cat
xdotool mousemove --window "$window" 150 160 click 1 type 1
xdotool mousemove --window "$window" 150 310 click 1
for _ in $(seq 300); do
  grep -q "^pixiv_search: " "$work/err" && break
  sleep 0.1
done
errors="$(cat "$work/err")"
grep -q "^pixiv_search: GET .*page=1&keyword=cat&" <<<"$errors" \
  || fail "pressing search with Tag cat and Page 1 sent no request: $errors"
grep -qi "connect" <<<"$errors" || fail "stderr names no network failure: $errors"
if grep -qi "module\|cannot be loaded\|no such file" <<<"$errors"; then
  fail "stderr names a missing part of the program: $errors"
fi
echo "installed program: as expected; stderr after the search button: $errors"

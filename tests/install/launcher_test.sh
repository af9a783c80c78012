#!/usr/bin/env bash
# The launcher, run with HOME and XDG_* in a temporary folder and a stub in
# place of the program: it must start the program in the pictures folder (or
# the home folder when there is none), create pixivimg/ there, pass the
# arguments on, and append the program's stderr to the state folder's log.
# usage: launcher_test.sh LAUNCHER
set -euo pipefail
launcher="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "launcher: $*" >&2; exit 1; }

mkdir "$work/bin"
cp "$launcher" "$work/bin/pixiv-downloader"
cat >"$work/bin/pixiv_downloader" <<'STUB'
#!/bin/sh
{ pwd; [ -d pixivimg ] && echo pixivimg; echo "$*"; } >"$STUB_REPORT"
echo "stub failure $*" >&2
STUB
chmod +x "$work/bin/pixiv_downloader"

# case: pictures folder configured and present, state folder set
home="$work/a/home"
mkdir -p "$home/Bilder" "$work/a/config"
echo 'XDG_PICTURES_DIR="$HOME/Bilder"' >"$work/a/config/user-dirs.dirs"
for run in 1 2; do
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$work/a/config" XDG_STATE_HOME="$work/a/state" \
    STUB_REPORT="$work/a/report" "$work/bin/pixiv-downloader" --run "$run" </dev/null 2>"$work/a/stderr" \
    || fail "exit status $? on run $run"
done
[ "$(cat "$work/a/report")" = "$(printf '%s\npixivimg\n--run 2' "$home/Bilder")" ] \
  || fail "pictures folder case, the program saw: $(cat "$work/a/report")"
log="$work/a/state/pixiv-downloader/errors.log"
[ "$(grep -c '^stub failure --run [12]$' "$log")" -eq 2 ] || fail "log after two runs: $(cat "$log")"
[ ! -s "$work/a/stderr" ] || fail "stderr not in the log: $(cat "$work/a/stderr")"

# case: the configured pictures folder does not exist, XDG_STATE_HOME unset
home="$work/b/home"
mkdir -p "$home" "$work/b/config"
echo 'XDG_PICTURES_DIR="$HOME/Pictures"' >"$work/b/config/user-dirs.dirs"
env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$work/b/config" \
  STUB_REPORT="$work/b/report" "$work/bin/pixiv-downloader" </dev/null 2>/dev/null || fail "exit status $?"
[ "$(head -n 2 "$work/b/report")" = "$(printf '%s\npixivimg' "$home")" ] \
  || fail "home folder case, the program saw: $(cat "$work/b/report")"
grep -q '^stub failure $' "$home/.local/state/pixiv-downloader/errors.log" || fail "no log in the default state folder"
# case: --help or --version answers on the terminal and makes no folder or log
for option in --version --help -h; do
  home="$work/c$option/home"
  mkdir -p "$home"
  out=$(cd "$work/c$option" && env -i PATH="$PATH" HOME="$home" STUB_REPORT="$work/c$option/report" \
    "$work/bin/pixiv-downloader" "$option" </dev/null 2>&1) || fail "exit status $? for $option"
  [ "$out" = "stub failure $option" ] || fail "$option: the program's stderr went elsewhere: $out"
  [ "$(cat "$work/c$option/report")" = "$(printf '%s\n%s' "$work/c$option" "$option")" ] \
    || fail "$option: the program saw: $(cat "$work/c$option/report")"
  [ -z "$(ls -A "$home")" ] || fail "$option made: $(cd "$home" && find . -mindepth 1)"
done
echo "launcher: as expected"

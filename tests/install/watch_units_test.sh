#!/usr/bin/env bash
# The watch list's systemd user units and the script their service runs. The
# units must pass systemd-analyze verify, as a user manager loads them, with
# nothing to say. The script, run with a stub in place of the program and of
# gdbus, must run the watch in the pictures folder, making pixivimg/, pass
# its arguments on, keep the program's notes and exit status, and notify the
# desktop only when new images came.
# usage: watch_units_test.sh PACKAGING_DIR
set -euo pipefail
units="$(cd "$1/systemd" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "watch units: $*" >&2; exit 1; }

mkdir -p "$work/units" "$work/runtime" "$work/bin"
chmod 700 "$work/runtime"
cat >"$work/bin/program" <<'STUB'
#!/bin/sh
echo "$*" >"$STUB_REPORT"
echo "pixiv-downloader-cli: watch: search cat 1: $STUB_NEW new, 0 already there" >&2
echo "pixiv-downloader-cli: watch: 1 of 1 entries run, 0 failed; $STUB_NEW new images, 0 already there" >&2
exit "$STUB_STATUS"
STUB
cat >"$work/bin/gdbus" <<'STUB'
#!/bin/sh
printf '%s\n' "$@" >"$STUB_NOTIFIED"
STUB
chmod +x "$work/bin/program" "$work/bin/gdbus"

sed -e "s|@PIXIV_WATCH_SCRIPT@|$units/pixiv-downloader-watch|" -e "s|@PIXIV_CLI_PROGRAM@|$work/bin/program|" \
  "$units/pixiv-downloader-watch.service.in" >"$work/units/pixiv-downloader-watch.service"
cp "$units/pixiv-downloader-watch.timer" "$work/units/"
grep -q '^Persistent=true$' "$work/units/pixiv-downloader-watch.timer" || fail "the timer is not persistent"
grep -q '^RandomizedDelaySec=' "$work/units/pixiv-downloader-watch.timer" || fail "the timer has no random delay"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify --man=no \
  "$work/units/pixiv-downloader-watch.service" "$work/units/pixiv-downloader-watch.timer" >"$work/verify" 2>&1 \
  || { cat "$work/verify" >&2; fail "systemd-analyze verify refused the units"; }
[ ! -s "$work/verify" ] || { cat "$work/verify" >&2; fail "systemd-analyze verify had something to say"; }

# The service's command, as systemd would run it.
command="$(sed -n 's/^ExecStart=//p' "$work/units/pixiv-downloader-watch.service")"
home="$work/home"
mkdir -p "$home/Bilder" "$work/config"
echo 'XDG_PICTURES_DIR="$HOME/Bilder"' >"$work/config/user-dirs.dirs"
# new images, the program's status, whether the desktop is told
for case in "3 0 told" "0 0 not" "2 1 told"; do
  read -r new status told <<<"$case"
  rm -f "$work/notified" "$work/report"
  set +e
  # shellcheck disable=SC2086 # the command's words, as systemd splits them
  env -i PATH="$work/bin:$PATH" HOME="$home" XDG_CONFIG_HOME="$work/config" STUB_REPORT="$work/report" \
    STUB_NOTIFIED="$work/notified" STUB_NEW="$new" STUB_STATUS="$status" $command --list </dev/null \
    >"$work/stdout" 2>"$work/stderr"
  got=$?
  set -e
  [ "$got" = "$status" ] || fail "$case: exit status $got"
  [ "$(cat "$work/report")" = "-C $home/Bilder --create-root watch --list" ] \
    || fail "$case: the program ran as $(cat "$work/report")"
  grep -q "entries run, 0 failed; $new new images" "$work/stderr" || fail "$case: no summary in the journal"
  if [ "$told" = told ]; then
    grep -qx "$new new images" "$work/notified" || fail "$case: the desktop was not told"
    grep -qx "org.freedesktop.Notifications.Notify" "$work/notified" || fail "$case: not a notification"
  else
    [ ! -e "$work/notified" ] || fail "$case: the desktop was told of nothing new"
  fi
done
echo "watch units: all checks passed"

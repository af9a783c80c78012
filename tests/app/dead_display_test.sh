#!/usr/bin/env bash
# The window program with a display that cannot be used: it must say which
# display it tried and exit 1, not abort with Qt's advice to reinstall.
# usage: dead_display_test.sh PROGRAM
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "dead display: $*" >&2; exit 1; }

# An X display number nothing serves: no socket, no lock file.
number=7300
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
mkdir -m 700 "$work/runtime"

# Each case: the environment, then what the line must name.
cases=(
  "DISPLAY=:$number|DISPLAY=:$number"
  "WAYLAND_DISPLAY=wayland-dead QT_QPA_PLATFORM=wayland|WAYLAND_DISPLAY=wayland-dead"
  "DISPLAY=:$number QT_QPA_PLATFORM=xcb|QT_QPA_PLATFORM=xcb"
)
for case in "${cases[@]}"; do
  environment="${case%%|*}" named="${case#*|}"
  status=0
  # shellcheck disable=SC2086 # the environment is a list of words
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/runtime" $environment \
    "$program" >"$work/out" 2>"$work/err" </dev/null || status=$?
  line="$(grep '^pixiv_downloader: cannot use the display' "$work/err" || true)"
  [ "$status" -eq 1 ] || fail "$environment: exit $status, stderr: $(cat "$work/err")"
  [[ "$line" == *"$named"* ]] || fail "$environment: no line naming $named: $(cat "$work/err")"
  if grep -qi "reinstall" "$work/err"; then fail "$environment: Qt's advice to reinstall: $(cat "$work/err")"; fi
done
echo "dead display: as expected"

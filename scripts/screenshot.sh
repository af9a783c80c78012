#!/usr/bin/env bash
# Takes a picture of the real window under a virtual X server and writes it to
# docs/screenshot.png. Builds the program first if there is no build yet.
# With --after-search it pictures the same window after a search against the
# tests' loopback mirror instead (docs/screenshot-search.png); with
# --notification the whole screen once that search has ended while the window
# is not the active one, with the desktop notification that tells it, drawn by
# dunst on a session bus of the script's own (docs/screenshot-notification.png);
# `--notification dropped` when one image's connection dropped part-way
# (docs/screenshot-notification-dropped.png), `--notification stopped` when the
# listing server is down (docs/screenshot-notification-stopped.png). The
# notifications speak the language of LANG; under a Chinese one the picture's
# name ends in -zh.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/install-deps.sh --screenshot
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
mode="${1:-}"
kind="${2:-clean}"
case $kind in
  clean|dropped|stopped) ;;
  *) echo "screenshot: unknown kind $kind" >&2; exit 2 ;;
esac
screen=1280x800x24
if [ "$mode" = "--after-search" ] || [ "$mode" = "--notification" ]; then
  cmake --build build --target search_demo
  program="$repo/build/tests/search_demo"
  picture=docs/screenshot-search.png
  settle=3
  if [ "$mode" = "--notification" ]; then
    picture=docs/screenshot-notification.png
    [ "$kind" = clean ] || picture=docs/screenshot-notification-$kind.png
    # Under a Chinese LANG the notification is in Chinese: a picture of its own.
    case ${LANG:-} in zh*) picture=${picture%.png}-zh.png ;; esac
    # Room for the window and, to its right, dunst's notifications.
    screen=1400x540x24
  fi
else
  cmake --build build --target pixiv_downloader
  program="$repo/build/src/pixiv_downloader"
  picture=docs/screenshot.png
  settle=1
fi
title="Virelmo @Lumbrosk Yorvane"

work="$(mktemp -d)"
xvfb_pid=""
program_pid=""
bus_pid=""
dunst_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$dunst_pid" ] && kill "$dunst_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and names it once it takes connections.
# Without -noreset it restarts whenever its last client leaves, and a probe
# that leaves just as the program connects would shut the program out.
Xvfb -displayfd 3 -noreset -screen 0 "$screen" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  display="$(cat "$work/display")"
  [ -n "$display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$display" ] || { echo "screenshot: Xvfb did not start" >&2; exit 1; }
display="${display//[^0-9]/}"

if [ "$mode" = "--notification" ]; then
  # A session bus that starts no services of the machine's, and dunst on it.
  dbus-daemon --config-file="$repo/tests/app/session_bus.conf" --nofork --print-address=3 3>"$work/bus" &
  bus_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/bus" ] && break
    sleep 0.1
  done
  export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus")"
  DISPLAY=":${display}" dunst >"$work/dunst.log" 2>&1 &
  dunst_pid=$!
  # Without a window manager the window under the pointer takes the focus;
  # the pointer stays off it, so that the window is not the active one.
  DISPLAY=":${display}" xdotool mousemove 1390 530
fi

# Run where a stray download could do no harm; the picture needs none.
(cd "$work" && DISPLAY=":${display}" QT_QPA_PLATFORM=xcb exec "$program" 60 "$kind") >"$work/program.log" 2>&1 &
program_pid=$!

# The window is there once import finds it by its title; a moment more lets
# it finish drawing. import waits for a mouse click when it finds no window
# of that name, hence the time-out on each try.
grab() { timeout 10 import -display ":${display}" -window "$title" "$1"; }
found=""
for _ in $(seq 150); do
  kill -0 "$program_pid" 2>/dev/null || break
  if grab "$work/probe.png" 2>/dev/null; then
    found=yes
    break
  fi
  sleep 0.2
done
if [ -z "$found" ]; then
  echo "screenshot: the window did not appear" >&2
  cat "$work/program.log" "$work/xvfb.log" >&2
  exit 1
fi
sleep "$settle"

mkdir -p docs
if [ "$mode" = "--notification" ]; then
  timeout 10 import -display ":${display}" -window root "$picture"
else
  grab "$picture"
fi
echo "wrote $picture"

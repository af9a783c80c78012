#!/usr/bin/env bash
# Each room of src/ includes only the rooms below it, so that what is kept on
# disk never depends on the mirror, nor the core on a front end. One row a
# room: the rooms it may include besides its own.
set -euo pipefail
src="${1:?usage: room_imports.sh SRC_DIR}"
declare -A may=(
  [log]=""
  [store]="log"
  [config]="log store"
  [mirror]="log store config"
  [commands]="log store config mirror"
  [settings]="log store config mirror"
  [cli]="log store config mirror commands settings"
  [app]="log store config mirror commands settings"
)
status=0
for room in "$src"/*/; do
  room="$(basename "$room")"
  if [[ ! -v may[$room] ]]; then
    echo "src/$room: a room this check does not know; give it a row" >&2
    status=1
    continue
  fi
  allowed=" $room ${may[$room]} "
  while IFS=: read -r file line text; do
    included="${text#*\"}"
    included="${included%%/*}"
    [[ "$included" == "$text" ]] && continue
    if [[ "$allowed" != *" $included "* ]]; then
      echo "${file#"$src"/}:$line includes $included/, which src/$room may not" >&2
      status=1
    fi
  done < <(grep -rnE '^#include "[a-z_]+/' "$src/$room" || true)
done
exit "$status"

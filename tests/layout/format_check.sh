#!/usr/bin/env bash
# The C and C++ code keeps one format, .clang-format's at the top of the
# tree, so that a change shows only what it changes.
set -euo pipefail
root="${1:?usage: format_check.sh SOURCE_DIR}"
cd "$root"
mapfile -d '' files < <(find src tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0)
clang-format --dry-run --Werror --style=file "${files[@]}"

#!/usr/bin/env bash
# What every filter costs the listing reader: builds listing_bench (Release)
# and runs bench/filter_table.py, which times get_downloadpool with the JSON
# options against the same with every filter on, round after round, and
# saves the rounds in bench/results/listing-filters.json (bench/report_all.py
# makes the table from them).
#
# usage: bench/run_filters.sh [ROUNDS]  (5 unless given; build folder:
#                                        build-bench, or $BUILD_DIR)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
python="/usr/bin/python3"
[ -x "$python" ] || python="python3"

bash "$repo/scripts/install-deps.sh" --bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON > /dev/null
cmake --build "$build" --target listing_bench -j "$(nproc)" >&2
# What was built is what is measured, even if the sources change meanwhile.
PIXIV_BENCH_SOURCE="$(cd "$repo/bench/download" && "$python" -c \
  'from report import measured_source; print(measured_source())')"
export PIXIV_BENCH_SOURCE
"$python" "$repo/bench/filter_table.py" "$build/bench/listing_bench" "${1:-5}" \
  "$repo/bench/results/listing-filters.json"

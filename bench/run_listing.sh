#!/usr/bin/env bash
# The listing reader against Python's re: builds listing_bench (Release), runs
# it on a 30-work page and on a 10 MB answer, runs the same three patterns
# with Python's re over the very same bytes, and prints the table.
#
# usage: bench/run_listing.sh            (build folder: build-bench, or $BUILD_DIR)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
# Debian's interpreter, the one a user of a script tool would have.
python="/usr/bin/python3"
[ -x "$python" ] || python="python3"

bash "$repo/scripts/install-deps.sh" --bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON > /dev/null
cmake --build "$build" --target listing_bench -j "$(nproc)" >&2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "listing_bench (C++, RE2) ..." >&2
"$build/bench/listing_bench" --write-inputs="$work/inputs" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json >&2
echo "listing_reference.py ($("$python" --version 2>&1), re) ..." >&2
"$python" "$repo/bench/listing_reference.py" "$work/inputs" > "$work/python.jsonl"
echo >&2
"$python" "$repo/bench/listing_table.py" "$work/ours.json" "$work/python.jsonl"

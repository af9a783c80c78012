#!/usr/bin/env bash
# The listing reader against Python's re: builds listing_bench (Release), runs
# it on a 30-work page and on a 10 MB answer, runs the same three patterns
# with Python's re over the very same bytes, round after round, and saves
# the rounds in bench/results/listing.json (bench/report_all.py makes the
# table from them).
#
# usage: bench/run_listing.sh [ROUNDS]  (5 unless given; build folder:
#                                        build-bench, or $BUILD_DIR)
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

rounds="${1:-5}"
# A round is one run of each side, so that their ratio is taken between runs
# made under the same load; the first also writes the answers for Python.
for r in $(seq "$rounds"); do
  echo "round $r/$rounds: listing_bench (C++, RE2), listing_reference.py ($("$python" --version 2>&1), re)" >&2
  inputs=()
  [ "$r" -gt 1 ] || inputs=(--write-inputs="$work/inputs")
  "$build/bench/listing_bench" "${inputs[@]}" --benchmark_out="$work/ours-$r.json" \
    --benchmark_out_format=json >/dev/null
  "$python" "$repo/bench/listing_reference.py" "$work/inputs" 1 > "$work/python-$r.jsonl"
done
"$python" "$repo/bench/listing_table.py" "$work" "$rounds" "$repo/bench/results/listing.json"

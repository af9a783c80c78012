#!/usr/bin/env bash
# The flush before an image is named, three ways: write-back started while
# the body arrives (the program's), a flush at the end only, and no flush.
# Builds flush_bench (Release), runs every strategy in turn, ROUNDS times, on
# large originals (60 of 4-16 MB) and mid-size images (300 of 300-600 KB),
# paced as a fast line brings them (350 MB/s) and as fast as they go, and
# prints the medians as a Markdown table with ratios to the program's way.
#
# usage: bench/flush_strategy.sh   (build: build-bench or $BUILD_DIR; ROUNDS=5;
#                                   files under $FLUSH_DIR or the build folder)
# Run it alone on the machine: it times the disk, which anything else moves.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
rounds="${ROUNDS:-5}"
python="/usr/bin/python3"
[ -x "$python" ] || python="python3"

bash "$repo/scripts/install-deps.sh" --bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON -DPIXIV_TESTS=OFF > /dev/null
cmake --build "$build" --target flush_bench -j "$(nproc)" >&2

work="$(mktemp -d "${FLUSH_DIR:-$build}/flush-XXXXXX")"
trap 'rm -rf "$work"' EXIT
results="$work/results.jsonl"
for round in $(seq "$rounds"); do
  for mix in large mid; do
    for rate in 350 0; do
      for strategy in arriving at-end none; do
        # What an earlier run left dirty is written out first, untimed.
        sync
        "$build/bench/flush_bench" --strategy "$strategy" --mix "$mix" \
          --rate "$rate" --seed "$round" --dir "$work/files" >> "$results"
        rm -rf "$work/files"
      done
    done
  done
  echo "round $round of $rounds done" >&2
done

"$python" - "$results" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
def median(mix, rate, strategy, key):
    return statistics.median(r[key] for r in runs
                             if r["mix"] == mix and r["rate_mb_s"] == rate and r["strategy"] == strategy)
print("| images | delivery | flush | wall s | x ours | last byte to last name s | CPU s | x ours | peak RSS MiB |")
print("|---|---|---|---|---|---|---|---|---|")
for mix, label in (("large", "60 of 4-16 MB"), ("mid", "300 of 300-600 KB")):
    for rate in (350, 0):
        ours = {k: median(mix, rate, "arriving", k) for k in ("wall_s", "cpu_s")}
        for strategy, name in (("arriving", "write-back while arriving (ours)"),
                               ("at-end", "flush at the end only"), ("none", "no flush")):
            w, t, c, m = (median(mix, rate, strategy, k) for k in ("wall_s", "tail_s", "cpu_s", "peak_rss_kib"))
            print(f"| {label} | {'350 MB/s' if rate else 'unpaced'} | {name} | {w:.2f} | {w / ours['wall_s']:.2f} "
                  f"| {t:.3f} | {c:.2f} | {c / ours['cpu_s']:.2f} | {m / 1024:.0f} |")
print(f"\nmedians of {len(runs) // 12} rounds")
PY

#!/usr/bin/env bash
# A watch list of 50 entries with nothing new against 50 single runs: builds
# pixiv-downloader-cli (Release) and runs bench/download/watch_bench.py
# against the benchmark's loopback nginx, given by --api-base and
# --image-base; it saves its rounds in bench/results/, then
# bench/report_all.py remakes the page's tables. Under a minute on 2 cores.
# usage: bash bench/download/watch_bench.sh [watch_bench.py options]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${PIXIV_BENCH_BUILD:-build-bench}"
bash scripts/install-deps.sh --bench-archive
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON >/dev/null
cmake --build "$build" --target pixiv-downloader-cli
# What was built is what is measured, even if the sources change meanwhile.
PIXIV_BENCH_SOURCE="$(cd bench/download && /usr/bin/python3 -c \
  'from report import measured_source; print(measured_source())')"
export PIXIV_BENCH_SOURCE
/usr/bin/python3 bench/download/watch_bench.py --program "$build/src/pixiv-downloader-cli" "$@"
/usr/bin/python3 bench/report_all.py

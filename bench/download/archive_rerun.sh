#!/usr/bin/env bash
# A re-run of a 10-page search with and without the archive: builds
# pixiv-downloader-cli against the benchmark's loopback mirror and runs
# bench/download/archive_rerun.py, which saves its rounds in bench/results/;
# then bench/report_all.py remakes the page's tables. A few minutes on 2 cores.
# usage: bash bench/download/archive_rerun.sh [archive_rerun.py options]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${PIXIV_BENCH_BUILD:-build-archbench}"
mirror="https://127.0.0.1:${PIXIV_BENCH_PORT:-38443}"
bash scripts/install-deps.sh --bench-archive
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_TESTS=OFF -DPIXIV_GUI=OFF \
  -DPIXIV_API_BASE="$mirror" -DPIXIV_IMAGE_BASE="$mirror" >/dev/null
cmake --build "$build" --target pixiv-downloader-cli
# What was built is what is measured, even if the sources change meanwhile.
PIXIV_BENCH_SOURCE="$(cd bench/download && /usr/bin/python3 -c \
  'from report import measured_source; print(measured_source())')"
export PIXIV_BENCH_SOURCE
/usr/bin/python3 bench/download/archive_rerun.py --build "$build" "$@"
/usr/bin/python3 bench/report_all.py

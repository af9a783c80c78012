#!/usr/bin/env bash
# Builds pixiv-downloader-cli (Release) and runs one of bench/download's
# measuring scripts with it (--program), which saves its rounds in
# bench/results/; then bench/report_all.py remakes the page's tables.
# usage: bash bench/download/release_run.sh SCRIPT.py [the script's options]
set -euo pipefail
cd "$(dirname "$0")/../.."
script="$1"
shift
build="${PIXIV_BENCH_BUILD:-build-bench}"
bash scripts/install-deps.sh --bench-archive
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON >/dev/null
cmake --build "$build" --target pixiv-downloader-cli
# What was built is what is measured, even if the sources change meanwhile.
PIXIV_BENCH_SOURCE="$(cd bench/download && /usr/bin/python3 -c \
  'from report import measured_source; print(measured_source())')"
export PIXIV_BENCH_SOURCE
/usr/bin/python3 "bench/download/$script" --program "$build/src/pixiv-downloader-cli" "$@"
/usr/bin/python3 bench/report_all.py

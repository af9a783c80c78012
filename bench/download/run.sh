#!/usr/bin/env bash
# Downloads one whole search with our program and with the peer tools, then
# times the window's start-up; saves the samples in bench/results/ and
# remakes docs/benchmarks.md's tables and docs/benchmark-download.png from
# them (bench/report_all.py).
#
# usage: bash bench/download/run.sh [--only download|startup] [--startup-runs N]
#          [--mix small,mid,...] [--variants plain,...] [--runs N] ...
#        every option but --only and --startup-runs goes to
#        bench/download/download_bench.py (--help lists them)
# The build goes to build-dlbench (or $PIXIV_BENCH_BUILD), its mirror address
# to https://127.0.0.1:38443 (or $PIXIV_BENCH_PORT); the default run takes
# about 45 minutes on 2 cores (--mix and --variants run a part).
set -euo pipefail
cd "$(dirname "$0")/../.."

only="" startup_runs=15 pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only="$2"; shift 2 ;;
    --startup-runs) startup_runs="$2"; shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done

build="${PIXIV_BENCH_BUILD:-build-dlbench}"
# The program's mirror is fixed when it is built: this build's is the
# benchmark's nginx (or the delay relay in front of it) on this port.
mirror="https://127.0.0.1:${PIXIV_BENCH_PORT:-38443}"
bash scripts/install-deps.sh --bench-download
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXIV_BENCH=ON -DPIXIV_TESTS=OFF \
  -DPIXIV_API_BASE="$mirror" -DPIXIV_IMAGE_BASE="$mirror" >/dev/null
targets=(pixiv-downloader-cli)
[ "$only" = "download" ] || targets+=(pixiv_downloader bare_window window_watch)
cmake --build "$build" --target "${targets[@]}"
# What was built is what is measured, even if the sources change meanwhile.
PIXIV_BENCH_SOURCE="$(cd bench/download && /usr/bin/python3 -c \
  'from report import measured_source; print(measured_source())')"
export PIXIV_BENCH_SOURCE

if [ "$only" != "startup" ]; then
  /usr/bin/python3 bench/download/download_bench.py --build "$build" "${pass[@]}"
fi
if [ "$only" != "download" ]; then
  /usr/bin/python3 bench/download/startup_bench.py --build "$build" --runs "$startup_runs"
fi
/usr/bin/python3 bench/report_all.py

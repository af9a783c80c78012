#!/usr/bin/env bash
# A watch list of 50 entries with nothing new against 50 single runs, against
# the benchmark's loopback nginx (bench/download/watch_bench.py).
# usage: bash bench/download/watch_bench.sh [watch_bench.py options]
exec bash "$(dirname "$0")/release_run.sh" watch_bench.py "$@"

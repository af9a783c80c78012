#!/usr/bin/env bash
# A search of large images against the same search of originals, against the
# benchmark's loopback nginx (bench/download/image_size_bench.py). Under a
# minute on 2 cores.
# usage: bash bench/download/image_size_bench.sh [image_size_bench.py options]
exec bash "$(dirname "$0")/release_run.sh" image_size_bench.py "$@"

#!/usr/bin/env bash
# Every benchmark, one after another: the listing reader against Python's re,
# then what every filter costs it, then the whole-search download against peer tools and the window's start-up.
# Each saves its samples in bench/results/; the last step remakes the tables
# of docs/benchmarks.md from them.
#
# usage: bench/run_all.sh [--report-only | options of bench/download/run.sh]
#   --report-only: run nothing, only remake the page from the saved results
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${1:-}" = "--report-only" ]; then
  exec /usr/bin/python3 bench/report_all.py
fi
bash bench/run_listing.sh
bash bench/run_filters.sh
bash bench/download/run.sh "$@"

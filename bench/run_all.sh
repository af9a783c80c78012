#!/usr/bin/env bash
# Every benchmark, one after another: the listing reader against Python's re,
# then the whole-search download against peer tools and the window's start-up.
# Prints their tables and refreshes docs/benchmarks.md.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash bench/run_listing.sh
bash bench/download/run.sh "$@"

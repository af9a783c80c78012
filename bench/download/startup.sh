#!/usr/bin/env bash
# Start-up alone: the program's window against a bare Qt 6 window.
# usage: bash bench/download/startup.sh [--startup-runs N]
exec bash "$(dirname "$0")/run.sh" --only startup "$@"

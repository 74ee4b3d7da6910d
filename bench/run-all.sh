#!/usr/bin/env bash
# Runs every benchmark program of the build. Not part of `make test`.
set -euo pipefail
BUILD_DIR=${1:-build}
for bench in "$BUILD_DIR"/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" 2>/dev/null
done

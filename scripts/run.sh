#!/usr/bin/env bash
# Starts tolva-server from the build tree with the sample web application.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
PORT=${2:-36869}
export TOLVA_BUNDLE_DIR=${TOLVA_BUNDLE_DIR:-$PWD/resources}
echo "Open http://localhost:${PORT} (Ctrl-C stops the server)"
exec "$BUILD_DIR/tolva-server" --port "$PORT"

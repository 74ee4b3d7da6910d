#!/usr/bin/env bash
# Installs the tests' S3 peer (npm @20minutes/s3rver 4.0.4, every dependency
# pinned by tests/support/s3-peer/package-lock.json) into
# BUILD_DIR/test-tools/s3-peer of each build folder given. The source tree
# is never written. Does nothing for a folder that already has it, so it
# runs offline once installed.
#
#   scripts/install-s3-peer.sh BUILD_DIR [BUILD_DIR...]
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD/tests/support/s3-peer
VERSION=4.0.4

if [ $# -eq 0 ]; then
  echo "usage: scripts/install-s3-peer.sh BUILD_DIR [BUILD_DIR...]" >&2
  exit 2
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-s3-peer: node and npm are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi
# s3rver's package asks for Node.js 20, for the sake of its command-line
# front (commander); the peer uses it as a library, which runs on the
# Node.js 18 of Debian 12.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "install-s3-peer: the S3 peer (s3rver $VERSION) needs Node.js 18 or later; found $(node --version)" >&2
  exit 1
fi

installed_version() {
  local manifest=$1/node_modules/@20minutes/s3rver/package.json
  [ -f "$manifest" ] && node -p "JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')).version" "$manifest" 2>/dev/null || true
}

for build in "$@"; do
  target=$build/test-tools/s3-peer
  if [ "$(installed_version "$target")" = "$VERSION" ] &&
     cmp -s "$SOURCE/package-lock.json" "$target/package-lock.json"; then
    continue
  fi
  echo "install-s3-peer: installing s3rver $VERSION into $target"
  mkdir -p "$target"
  cp "$SOURCE/package.json" "$SOURCE/package-lock.json" "$target/"
  # npm ci installs exactly what the lock file names; a second build folder
  # is served from npm's cache.
  (cd "$target" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error)
done

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make openssl ca-certificates
  clang libclang-rt-dev
  libglib2.0-dev
  libsqlcipher-dev sqlcipher
  libcpp-httplib-dev libssl-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libspdlog-dev libfmt-dev
  libpcre2-dev
  libsecret-1-dev
  dbus dbus-x11 gnome-keyring
  libplist-dev
  librsvg2-common
  libgtk-4-dev libwebkitgtk-6.0-dev
  libgtest-dev libgmock-dev
  xvfb xauth
  libbenchmark-dev wrk hyperfine
)
# The tests' S3 peer runs on Node.js; a Node.js installed some other way
# (with its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have empty package lists; update once, then install.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

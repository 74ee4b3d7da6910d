#!/usr/bin/env bash
# Installs the Debian packages that Tolva needs.
#
#   scripts/install-deps.sh         everything: building and running, the
#                                   tests, the demo and the benchmarks
#   scripts/install-deps.sh build   only building and running the programs
#                                   (`make install` on a deployment machine)
#
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

case ${1:-all} in
  all) with_tests=1 ;;
  build) with_tests=0 ;;
  *)
    echo "usage: scripts/install-deps.sh [build]" >&2
    exit 2
    ;;
esac

# Building the two programs, and what they use at run time (the icon is an
# SVG: librsvg's pixbuf loader draws it).
PACKAGES=(
  g++ cmake ninja-build pkg-config make ca-certificates
  libglib2.0-dev
  libsqlcipher-dev
  libcpp-httplib-dev libssl-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libspdlog-dev libfmt-dev
  libpcre2-dev
  libsecret-1-dev
  libplist-dev
  librsvg2-common
  libgtk-4-dev libwebkitgtk-6.0-dev
)
if ((with_tests)); then
  # The tests (the sanitizer build's compiler, GoogleTest, the test
  # certificates, the sqlcipher tool, a private keyring, Xvfb), the
  # benchmarks, and the S3 peer of the tests and the demo, on Node.js (one
  # installed some other way, with its own npm, is kept).
  PACKAGES+=(
    clang libclang-rt-dev
    libgtest-dev libgmock-dev
    openssl sqlcipher
    dbus dbus-x11 gnome-keyring
    xvfb xauth
    libbenchmark-dev wrk hyperfine
  )
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    PACKAGES+=(nodejs npm)
  fi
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

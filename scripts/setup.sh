#!/bin/sh
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]; JOBS=n limits the build to n jobs.
#        scripts/setup.sh --packages installs the packages only.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="build-essential cmake pkg-config git clang clang-format libclang-rt-14-dev \
  libssl-dev openssl libengine-gost-openssl \
  libcurl4-openssl-dev libxml2-dev libxmlsec1-dev xmlsec1 libboost-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 locales time"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi

# --packages: the packages only (`make test` checks the format before it builds).
if [ "${1:-}" = "--packages" ]; then
  exit 0
fi
BUILD=${1:-build}
[ $# -gt 0 ] && shift
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$BUILD" "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

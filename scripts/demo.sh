#!/bin/sh
# The library's main job on a fresh clone: builds the example, issues the test PKI, starts the
# local time-stamp, OCSP and CRL services, signs a file as CAdES-X Long Type 1 with the GOST
# R 34.10-2012-256 test signer, writes <file>.sig beside it, verifies it, prints what it found
# and stops the services. Usage: scripts/demo.sh [file] (default: README.md)
set -eu
cd "$(dirname "$0")/.."
FILE=${1:-README.md}
BUILD=${BUILD:-build-demo}
DEMO=$BUILD/demo

# The libraries and the example only (packages installed when missing).
scripts/setup.sh "$BUILD" -DTRV_TESTS=OFF -DTRV_BENCH=OFF -DTRV_EXAMPLES=ON

mkdir -p "$DEMO"
rm -rf "$DEMO/home"
mkdir -p "$DEMO/home"
python3 tests/peers/peers.py start --pki "$DEMO/pki" --run "$DEMO/run"
trap 'python3 tests/peers/peers.py stop --run "$DEMO/run"' EXIT INT TERM
TSA=$(sed -n 's/^tsa-gost=//p' "$DEMO/pki/urls.txt")
TROVANE_HOME="$PWD/$DEMO/home" "$BUILD/examples/cades_demo" "$FILE" "$DEMO/pki" "$TSA"

#!/bin/sh
# The library's main job on a fresh clone: builds the example, issues the test PKI, starts the
# local time-stamp, OCSP and CRL services, signs a file as CAdES-X Long Type 1 with the GOST
# R 34.10-2012-256 test signer, writes the detached signature to build-demo/demo/<name>.sig (or
# OUT), verifies it, prints what it found and stops the services.
# Usage: scripts/demo.sh [file] (default: README.md); OUT=path sets the signature's file.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FILE=${1:-README.md}
BUILD=${BUILD:-build-demo}

# The folder of a path, as cd takes it: a name that starts with "-" is no option.
folder() {
  d=$(dirname -- "$1")
  case $d in -*) d=./$d ;; esac
  printf '%s\n' "$d"
}

# The file is checked before anything is built or started, from the caller's directory.
if [ ! -f "$FILE" ] || [ ! -r "$FILE" ]; then
  echo "demo: cannot read '$FILE' (a readable file is needed: make demo FILE=path)" >&2
  exit 2
fi
FILE=$(cd "$(folder "$FILE")" && pwd)/$(basename -- "$FILE")
# So is the signature's file: its folder must exist and take a new file.
if [ -n "${OUT:-}" ]; then
  OUTDIR=$(folder "$OUT")
  if [ ! -d "$OUTDIR" ] || [ ! -w "$OUTDIR" ] || [ -d "$OUT" ]; then
    echo "demo: cannot write '$OUT' (OUT must name a file in a writable folder)" >&2
    exit 2
  fi
  OUT=$(cd "$OUTDIR" && pwd)/$(basename -- "$OUT")
fi
cd "$ROOT"
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DEMO=$BUILD/demo
OUT=${OUT:-$DEMO/$(basename -- "$FILE").sig}

# The libraries and the example only (packages installed when missing).
scripts/setup.sh "$BUILD" -DTRV_TESTS=OFF -DTRV_BENCH=OFF -DTRV_EXAMPLES=ON

mkdir -p "$DEMO"
rm -rf "$DEMO/home"
mkdir -p "$DEMO/home"
python3 tests/peers/peers.py start --pki "$DEMO/pki" --run "$DEMO/run"
trap 'python3 tests/peers/peers.py stop --run "$DEMO/run"' EXIT INT TERM
TSA=$(sed -n 's/^tsa-gost=//p' "$DEMO/pki/urls.txt")
TROVANE_HOME="$DEMO/home" "$BUILD/examples/cades_demo" "$FILE" "$DEMO/pki" "$TSA" "$OUT"

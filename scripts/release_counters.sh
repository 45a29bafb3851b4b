#!/bin/sh
# The libraries as a host gets them carry no work counter: nm finds no symbol of support/work.h (all
# in namespace trv::work) in them, defined or referenced, and names each one it finds with its
# object. With --build, the two libraries are first built in <dir> as `make install` builds them
# (no tests, benchmarks or examples, and so no counters); the extra arguments go to cmake.
# Usage: scripts/release_counters.sh --build <dir> [cmake arguments...]
#        scripts/release_counters.sh <library>...
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--build" ]; then
  DIR=$2
  shift 2
  cmake -S "$SRC" -B "$DIR" -DTRV_TESTS=OFF -DTRV_BENCH=OFF -DTRV_EXAMPLES=OFF \
    -DTRV_WORK_COUNTERS=OFF "$@" >/dev/null
  cmake --build "$DIR" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
  set -- "$DIR/src/libtrovane.a" "$DIR/platform/libtrovane_platform.a"
fi
found=$(nm -A -C "$@" | grep 'trv::work::' || true)
if [ -n "$found" ]; then
  echo "work counter symbols left in the libraries:"
  echo "$found"
  exit 1
fi
echo "no work counter symbols in: $*"

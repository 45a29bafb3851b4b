#!/bin/sh
# Formats the tree's C and C++ sources by its .clang-format, or with --check only reports the
# files that differ (exit status 1). clang-format 14 is the version the tree is formatted with;
# another major version lays some constructs out differently, so the check names the one it ran.
# The files are handed out to JOBS clang-format processes at a time (default: every core).
set -eu
cd "$(dirname "$0")/.."
CF=${CLANG_FORMAT:-}
if [ -z "$CF" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then CF=clang-format-14; else CF=clang-format; fi
fi
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ "${1:-}" = "--check" ]; then
  # shellcheck disable=SC2016
  bad=$(git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -n 8 -P "$JOBS" sh -c '
    cf=$0
    for f; do "$cf" --style=file "$f" | cmp -s - "$f" || echo "not formatted: $f"; done' "$CF")
  if [ -n "$bad" ]; then
    echo "$bad" | sort
    echo "run scripts/format.sh to format ($($CF --version))" >&2
    exit 1
  fi
  exit 0
fi
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -n 8 -P "$JOBS" "$CF" --style=file -i

#!/bin/sh
# Formats the tree's C and C++ sources by its .clang-format, or with --check only reports the
# files that differ (exit status 1). clang-format 14 is the version the tree is formatted with;
# another major version lays some constructs out differently, so the check names the one it ran.
set -eu
cd "$(dirname "$0")/.."
CF=${CLANG_FORMAT:-}
if [ -z "$CF" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then CF=clang-format-14; else CF=clang-format; fi
fi
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in $files; do
    if ! "$CF" --style=file "$f" | cmp -s - "$f"; then echo "not formatted: $f"; bad=1; fi
  done
  if [ $bad -ne 0 ]; then
    echo "run scripts/format.sh to format ($($CF --version))" >&2
  fi
  exit $bad
fi
echo "$files" | xargs "$CF" --style=file -i

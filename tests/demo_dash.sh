#!/bin/sh
# scripts/demo.sh signs a FILE and writes an OUT whose names start with "-" (they reach dirname,
# basename and cd as names, not options). This build's example stands in for the one the script
# would build: its cmake steps do nothing here.
# Usage: tests/demo_dash.sh <scratch-dir> <cades_demo program>
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
SCRATCH=$1
PROGRAM=$2
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/work" "$SCRATCH/bin" "$SCRATCH/build/examples"
printf '#!/bin/sh\nexit 0\n' > "$SCRATCH/bin/cmake"
chmod +x "$SCRATCH/bin/cmake"
ln -s "$PROGRAM" "$SCRATCH/build/examples/cades_demo"
printf 'a file whose name starts with a dash\n' > "$SCRATCH/work/-data.txt"
out=$(cd "$SCRATCH/work" && PATH="$SCRATCH/bin:$PATH" BUILD="$SCRATCH/build" OUT="-data.sig" \
  sh "$SRC/scripts/demo.sh" "-data.txt" 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ ! -s "$SCRATCH/work/-data.sig" ] ||
   ! printf '%s\n' "$out" | grep -q '^verdict: *valid$'; then
  echo "exit $rc, signature $( [ -s "$SCRATCH/work/-data.sig" ] && echo written || echo missing): $out"
  exit 1
fi
echo "'-data.txt' signed into '-data.sig' and verified"

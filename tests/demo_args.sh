#!/bin/sh
# scripts/demo.sh refuses a FILE it cannot read and an OUT it cannot write before it installs,
# builds or starts anything: exit status 2, a message naming the argument, no build folder made.
# Usage: tests/demo_args.sh <scratch-dir>
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
SCRATCH=$1
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/folder" "$SCRATCH/bin"
# A cmake that fails at once: an argument the script lets through stops there, not after a build.
printf '#!/bin/sh\nmkdir -p "%s/build-never"\nexit 1\n' "$SCRATCH" > "$SCRATCH/bin/cmake"
chmod +x "$SCRATCH/bin/cmake"
fail=0
check() {  # name, FILE, OUT, text the message must hold
  rm -rf "$SCRATCH/build-never"
  out=$(cd "$SCRATCH" && PATH="$SCRATCH/bin:$PATH" BUILD="$SCRATCH/build-never" OUT="$3" \
    sh "$SRC/scripts/demo.sh" "$2" 2>&1)
  rc=$?
  if [ $rc -ne 2 ] || [ -e "$SCRATCH/build-never" ] || ! printf '%s' "$out" | grep -qF "$4"; then
    echo "$1: exit $rc, build folder $( [ -e "$SCRATCH/build-never" ] && echo made || echo absent): $out"
    fail=1
  fi
}
check "missing file" "$SCRATCH/none.txt" "" "cannot read '$SCRATCH/none.txt'"
check "a folder as file" "$SCRATCH/folder" "" "cannot read '$SCRATCH/folder'"
check "OUT in a missing folder" "$SRC/README.md" "$SCRATCH/missing/x.sig" "cannot write '$SCRATCH/missing/x.sig'"
check "OUT a folder" "$SRC/README.md" "$SCRATCH/folder" "cannot write '$SCRATCH/folder'"
[ $fail -eq 0 ] && echo "demo arguments refused before anything is built"
exit $fail

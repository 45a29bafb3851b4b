#!/bin/sh
# Line and function coverage of one fuzz target's own sources (llvm-cov), twice: from the seed
# corpus alone (every seed run once, nothing mutated) and after a timed run from those seeds.
# The target is built with source-based coverage in a build of its own ($FUZZ_COV_BUILD, default
# build-fuzzcov) from the seeds of fuzz/corpus (or $FUZZ_COV_CORPUS); reports go to
# <build>/coverage/<target>/{seeds,run}.txt.
# Usage: scripts/fuzz_coverage.sh TARGET [SECONDS [SOURCE-REGEX]]
#   SOURCE-REGEX keeps the sources whose path (from the top of the tree) matches (default: all
#   that the target instruments); msg_decode_fuzz defaults to the message decoder's,
#   ^platform/src/capi/msg/.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz_coverage.sh TARGET [SECONDS [SOURCE-REGEX]]}"
seconds="${2:-60}"
case "$target" in
  msg_decode_fuzz) default_sources='^platform/src/capi/msg/' ;;
  *) default_sources='' ;;
esac
sources="${3:-$default_sources}"
build="${FUZZ_COV_BUILD:-$root/build-fuzzcov}"
corpus="${FUZZ_COV_CORPUS:-$root/fuzz/corpus}"
jobs="${JOBS:-2}"
profdata="$(command -v llvm-profdata || command -v llvm-profdata-14)"
llvmcov="$(command -v llvm-cov || command -v llvm-cov-14)"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTRV_FUZZ=ON -DTRV_FUZZ_COVERAGE=ON \
  -DTRV_TESTS=OFF -DTRV_BENCH=OFF -DTRV_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target "$target" >/dev/null

out="$build/coverage/$target"
rm -rf "$out"
mkdir -p "$out/scratch"
dict=""
[ ! -f "$root/fuzz/$target.dict" ] || dict="-dict=$root/fuzz/$target.dict"

# Line, function, region and branch coverage per source file that matches, and their total.
report() {
  "$profdata" merge -sparse "$1" -o "$1.profdata"
  "$llvmcov" export -summary-only -instr-profile="$1.profdata" "$build/fuzz/$target" |
    python3 -c '
import json, os, re, sys
root, pattern = sys.argv[1], re.compile(sys.argv[2])
kinds = ("lines", "functions", "regions", "branches")
rows, total = [], {k: [0, 0] for k in kinds}
for f in json.load(sys.stdin)["data"][0]["files"]:
    name = os.path.relpath(os.path.normpath(f["filename"]), root)
    if not pattern.search(name):
        continue
    s = f["summary"]
    rows.append((name, [(s[k]["covered"], s[k]["count"]) for k in kinds]))
    for k in kinds:
        total[k][0] += s[k]["covered"]
        total[k][1] += s[k]["count"]
rows.append(("TOTAL", [tuple(total[k]) for k in kinds]))
def cell(c, n):
    return "%6d/%-6d %6s" % (c, n, "%.1f%%" % (100.0 * c / n) if n else "-")
width = max(len(r[0]) for r in rows)
print("%-*s  %-21s  %-21s  %-21s  %-21s" % ((width, "source") + kinds))
for name, cells in rows:
    print("%-*s  %s" % (width, name, "  ".join(cell(c, n) for c, n in cells)))
' "$root" "$sources" > "$2"
}

# The seeds alone: -runs=0 runs every input of the corpus once and stops.
LLVM_PROFILE_FILE="$out/seeds.profraw" "$build/fuzz/$target" -runs=0 $dict \
  "$out/scratch" "$corpus" 2> "$out/seeds.log"
report "$out/seeds.profraw" "$out/seeds.txt"

# A timed run from the same seeds (what it finds stays in the scratch corpus).
if [ "$seconds" -gt 0 ]; then
  LLVM_PROFILE_FILE="$out/run.profraw" "$build/fuzz/$target" -max_total_time="$seconds" $dict \
    -artifact_prefix="$out/" "$out/scratch" "$corpus" 2> "$out/run.log"
  report "$out/run.profraw" "$out/run.txt"
fi

echo "== $target: seeds only (-runs=0)"
cat "$out/seeds.txt"
if [ "$seconds" -gt 0 ]; then
  echo "== $target: ${seconds} s from the seeds"
  cat "$out/run.txt"
fi

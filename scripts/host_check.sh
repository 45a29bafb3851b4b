#!/bin/sh
# A host's view of the library: installs a build into a scratch prefix, builds examples/ against
# the installed CMake package and sign_verify.cpp against the pkg-config file, and runs both
# builds of sign_verify (a CAdES-BES signed and verified, no network); every exported header must
# compile on its own. Both builds link as a linker that keeps every library named does (Debian's
# clang, gcc elsewhere): even so a CAdES host must not load libxml2, libxmlsec1, libssl or libcurl
# at start, which it never calls or which are loaded on first use.
# Usage: scripts/host_check.sh <build-dir> <scratch-dir> <pki-dir>
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$1
SCRATCH=$2
PKI=$3
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/home-cmake" "$SCRATCH/home-pc"
cmake --install "$BUILD" --prefix "$SCRATCH/prefix" >/dev/null
cmake -S "$SRC/examples" -B "$SCRATCH/host" -DCMAKE_PREFIX_PATH="$SCRATCH/prefix" \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed >/dev/null
cmake --build "$SCRATCH/host" --target sign_verify
TROVANE_HOME="$SCRATCH/home-cmake" "$SCRATCH/host/sign_verify" "$SRC/README.md" "$PKI"
PKG_CONFIG_PATH=$(dirname "$(find "$SCRATCH/prefix" -name trovane.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -std=c++17 -Wl,--no-as-needed -o "$SCRATCH/sign_verify_pc" "$SRC/examples/sign_verify.cpp" \
  $(pkg-config --cflags --libs trovane)
TROVANE_HOME="$SCRATCH/home-pc" "$SCRATCH/sign_verify_pc" "$SRC/README.md" "$PKI"
for host in "$SCRATCH/host/sign_verify" "$SCRATCH/sign_verify_pc"; do
  if readelf -d "$host" | grep -E 'NEEDED.*(libxml2|libxmlsec1|libssl|libcurl)'; then
    echo "$host: a library above is loaded at start" >&2
    exit 1
  fi
done
# A host that calls an XML function gets the XML libraries from the same link line.
cat > "$SCRATCH/xml_host.cpp" <<'SOURCE'
#include <cstdio>
#include "trovane_xades.h"
int main() {
    static const char doc[] = "<r><a/><a/><b><a/></b></r>";
    DWORD n = XadesGetSignerCount("//a", reinterpret_cast<const BYTE*>(doc), sizeof doc - 1);
    std::printf("XML host: %lu elements\n", static_cast<unsigned long>(n));
    return n == 3 ? 0 : 1;
}
SOURCE
# shellcheck disable=SC2046
c++ -std=c++17 -Wl,--no-as-needed -o "$SCRATCH/xml_host" "$SCRATCH/xml_host.cpp" \
  $(pkg-config --cflags --libs trovane)
readelf -d "$SCRATCH/xml_host" | grep -q 'NEEDED.*libxmlsec1'
TROVANE_HOME="$SCRATCH/home-pc" "$SCRATCH/xml_host"
# Every exported header compiles on its own from the installed folder.
for h in "$SCRATCH"/prefix/include/trovane/*.h; do
  printf '#include "%s"\n' "$(basename "$h")" > "$SCRATCH/header.cpp"
  # shellcheck disable=SC2046
  c++ -std=c++17 -fsyntax-only "$SCRATCH/header.cpp" $(pkg-config --cflags trovane)
done

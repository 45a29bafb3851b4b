#!/bin/sh
# A host's view of the library: installs a build into a scratch prefix, builds examples/ against the
# installed CMake package and sign_verify.cpp against the pkg-config file, and runs both builds of
# sign_verify (a CAdES-BES signed and verified), and a host project made of the README's CMake lines
# builds and runs it too, and builds where Boost cannot be found; the streaming example signs and
# verifies the README, and openssl accepts its signature; every exported header must compile on its
# own. Both builds link as a linker that keeps every library named does (Debian's clang, gcc
# elsewhere): even so a CAdES host must not load libxml2, libxmlsec1, libssl or libcurl at start,
# which it never calls or which are loaded on first use.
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
cmake --build "$SCRATCH/host" --target sign_verify stream_sign_verify
TROVANE_HOME="$SCRATCH/home-cmake" "$SCRATCH/host/sign_verify" "$SRC/README.md" "$PKI"
TROVANE_HOME="$SCRATCH/home-cmake" "$SCRATCH/host/stream_sign_verify" "$SRC/README.md" "$PKI" \
  "$SCRATCH/README.md.sig"
# The streamed signature is a detached CMS signature that an independent verifier accepts too.
openssl cms -verify -binary -inform DER -in "$SCRATCH/README.md.sig" -content "$SRC/README.md" \
  -CAfile "$PKI/root-rsa.pem" -purpose any -out /dev/null
# The README's CMake lines, as they are written there, make a host project of sign_verify.cpp.
mkdir -p "$SCRATCH/readme-host"
{
  echo 'cmake_minimum_required(VERSION 3.20)'
  echo 'project(readme_host LANGUAGES CXX)'
  echo 'set(CMAKE_CXX_STANDARD 17)'
  echo "add_executable(app \"$SRC/examples/sign_verify.cpp\")"
  python3 "$SRC/scripts/readme_snippets.py" cmake
} > "$SCRATCH/readme-host/CMakeLists.txt"
mkdir -p "$SCRATCH/home-readme"
cmake -S "$SCRATCH/readme-host" -B "$SCRATCH/readme-host/build" \
  -DCMAKE_PREFIX_PATH="$SCRATCH/prefix" >/dev/null
cmake --build "$SCRATCH/readme-host/build" >/dev/null
TROVANE_HOME="$SCRATCH/home-readme" "$SCRATCH/readme-host/build/app" "$SRC/README.md" "$PKI"
# The package asks only for what its headers and libraries use: the same project configures and
# links where Boost cannot be found (the library uses Boost's headers in its own sources only).
cmake -S "$SCRATCH/readme-host" -B "$SCRATCH/readme-host/no-boost" \
  -DCMAKE_PREFIX_PATH="$SCRATCH/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON \
  -DBoost_DIR="$SCRATCH/no-such-boost" >/dev/null
cmake --build "$SCRATCH/readme-host/no-boost" >/dev/null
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

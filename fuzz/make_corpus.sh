#!/bin/sh
# Rebuilds the seed corpus from real encodings made by openssl with the gost engine (the same
# fixtures the unit tests use). Usage: fuzz/make_corpus.sh [corpus-dir]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz/corpus}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$root/tests/unit/asn1rt/make_fixtures.sh" "$work" >/dev/null 2>&1
mkdir -p "$out"
for f in ca tsa rsa crl tsq tsq_nononce tsr tst ocspreq ocspreq_nononce ocspresp signed \
         signed_ber enveloped enveloped_kuz; do
  cp "$work/$f.der" "$out/$f.der"
done

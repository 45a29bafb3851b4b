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
# CRLs and OCSP responses of the path-validation cases, for the revocation target.
python3 "$root/tests/pathval/make_cases.py" --out "$work/pathval" >/dev/null
mkdir -p "$out/revocation_fuzz"
for f in crl_full crl_delta crl_indirect crl_dp_b crl_user_only; do
  cp "$work/pathval/$f.der" "$out/revocation_fuzz/$f.der"
done
for f in ocsp_delegated ocsp_revoked ocsp_unknown; do
  cp "$work/pathval/$f.resp" "$out/revocation_fuzz/$f.der"
done

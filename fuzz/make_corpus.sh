#!/bin/sh
# Rebuilds the seed corpus from real encodings made by openssl with the gost engine (the same
# fixtures the unit tests use), and signatures of a fresh test PKI made by the library against the
# local services for the verification targets, with that PKI's roots and the signatures their
# unsigned-part targets start from (the fuzz home). The seed maker is built in the fuzz build
# ($FUZZ_BUILD, default build-fuzz). Usage: fuzz/make_corpus.sh [corpus-dir [home-dir]]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz/corpus}"
home="${2:-$root/fuzz/home}"
build="${FUZZ_BUILD:-$root/build-fuzz}"
work="$(mktemp -d)"
cleanup() {
  [ ! -f "$work/run/peers.pid" ] || python3 "$root/tests/peers/peers.py" stop --run "$work/run"
  rm -rf "$work"
}
trap cleanup EXIT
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

# Verification seeds: CAdES-BES/-T/-X Long Type 1/-A (GOST attached, RSA detached over "content",
# countersigned), XAdES-BES/-T/-X Long Type 1 enveloped and enveloping, and the unsigned parts.
cmake --build "$build" -j 3 --target make_seeds >/dev/null
python3 "$root/tests/peers/peers.py" start --pki "$work/pki" --run "$work/run" >/dev/null
tsa_gost=$(sed -n 's/^tsa-gost=//p' "$work/pki/urls.txt")
tsa_rsa=$(sed -n 's/^tsa-rsa=//p' "$work/pki/urls.txt")
mkdir -p "$work/seeds/home" "$work/home" "$home"
for t in cades_verify_fuzz cades_unsigned_fuzz xades_verify_fuzz xades_unsigned_fuzz xml_layer_fuzz; do
  mkdir -p "$work/seeds/corpus/$t" "$out/$t"
done
TROVANE_HOME="$work/home" "$build/fuzz/make_seeds" "$work/pki" "$tsa_gost" "$tsa_rsa" "$work/seeds"
cp "$work/seeds/home/"* "$home/"
for f in root-gost root-rsa inter-gost inter-rsa; do
  cp "$work/pki/$f.der" "$home/$f.der"
done
for t in cades_verify_fuzz cades_unsigned_fuzz xades_verify_fuzz xades_unsigned_fuzz xml_layer_fuzz; do
  cp "$work/seeds/corpus/$t/"* "$out/$t/"
done
# The message decoder's seeds: the CMS messages above behind the mode byte its target reads first.
python3 "$root/fuzz/make_msg_seeds.py" "$out"

// Helpers shared by the OCSP message classes: owners of CryptoAPI handles, hashing, signing
// and verifying with a certificate's key, and ASN.1 string conversions. Not for other users.
#pragma once

#include <cstdint>

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1data/ocsp.h"
#include "capi/wincrypt.h"
#include "ocsp/private.h"
#include "util/blob.h"
#include "util/capi_owner.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace detail {

[[noreturn]] void raiseLastError();

DWORD dword(size_t n);

// Owners of the CryptoAPI handles used while hashing, signing and verifying.
using Prov = Trovane::unique_prov;
using Hash = Trovane::unique_hash;
using Key = Trovane::unique_key;

// The certificate context of DER bytes; raises the platform's error when they are no certificate.
Trovane::cert_ptr certOf(const Trovane::CBlob& der);

// A provider reference for the call: the caller's (with a reference of our own) or one that
// supports algId (and algId2).
void takeProvider(Prov& prov, HCRYPTPROV given, ALG_ID algId, ALG_ID algId2);

Trovane::CBlob hashValue(HCRYPTHASH hash);

// Signs data with the key of hProv/dwKeySpec under hashAlg; the value in CryptoAPI's order.
Trovane::CBlob signData(HCRYPTPROV hProv, DWORD dwKeySpec, ALG_ID hashAlg,
                        const Trovane::CBlob& data);

// Verifies a signature held in wire order over data with the key of the certificate; false for
// a bad signature, raises on any other failure.
bool verifyData(const Trovane::CBlob& certificate, const ASN1::CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data);
// The same with a certificate already read: its bytes key the verdicts kept, its key verifies.
bool verifyData(PCCERT_CONTEXT certificate, const ASN1::CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data);

Trovane::CBlob bytesOf(const CRYPTOAPI_BLOB& b);
Trovane::CBlob octets(const ASN1TDynOctStr& s);
Trovane::CBlob bits(const ASN1TDynBitStr& s);
ASN1TDynOctStr octetsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b);
ASN1TDynBitStr bitsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b);

template <class T>
T* alloc(ASN1CTXT* ctxt) {
    return ASN1::allocZ<T>(ctxt);
}

}  // namespace detail
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

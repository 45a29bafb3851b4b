// Algorithm names between the XML side (method URIs) and the certificate side (OIDs): the default
// methods of a signer's key, the OIDs of digest and signature methods, and the digest that belongs
// to a GOST key, signature or key-agreement OID; and the Base64 / hexadecimal text of bytes.
//
// Unknown values are no error here: the output string is left as it was and the caller decides.
#pragma once

#include "atl/atlstr.h"
#include "common/atl2.h"
#include "xades/private.h"

namespace XadesMethods {

// The system's GOST URIs and the W3C "xmldsig-more" ones the signing side accepts.
extern const char* const kDigestGost94;
extern const char* const kDigestGost94W3c;
extern const char* const kDigestGost2012_256;
extern const char* const kDigestGost2012_512;
extern const char* const kSignatureGost2001;
extern const char* const kSignatureGost2001W3c;
extern const char* const kSignatureGost2012_256;
extern const char* const kSignatureGost2012_512;
// RSA with SHA-2, for callers that name the methods of an RSA key themselves.
extern const char* const kDigestSha256;
extern const char* const kDigestSha384;
extern const char* const kDigestSha512;
extern const char* const kSignatureRsaSha256;
extern const char* const kSignatureRsaSha384;
extern const char* const kSignatureRsaSha512;

}  // namespace XadesMethods

// Both URIs from the certificate's public-key algorithm (GOST keys only); the certificate is a
// copy holding its own reference.
void GetMethod(ATL2::CCertContext cert, ATL::CStringA& digestMethod,
               ATL::CStringA& signatureMethod);
void GetDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid);
// The digest of a certificate or revocation reference another producer wrote: what GetDigestOid
// knows, and SHA-1, which signing-certificate references of XAdES 1.3.2 commonly carry (read
// only; the signing side never writes it).
void GetReferenceDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid);
void GetSignatureOid(ATL::CStringA signatureMethod, ATL::CStringA& signatureOid);
void GetDigestOidFromSignature(ATL::CStringA oid, ATL::CStringA& digestOid);
// The digest-method URI of a digest OID (the system's URNs for GOST, the W3C URIs for SHA-2);
// false for any other OID, SHA-1 included.
bool GetDigestMethodFromDigestAlgOid(const char* digestOid, ATL::CStringA& digestMethod);

namespace ATL2 {
// The platform's CryptBinaryToStringA into out: S_OK, or the last error as an HRESULT.
HRESULT CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                             ATL::CStringA& out);
}  // namespace ATL2

namespace XadesMethods {
// Base64 in one unbroken line: the platform's Base64 form with every blank, CR and LF removed.
// A failed conversion raises its HRESULT.
ATL::CStringA Base64Line(const BYTE* data, DWORD size);
}  // namespace XadesMethods

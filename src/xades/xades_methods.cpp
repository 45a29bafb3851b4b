/*
 * Maps algorithm identifiers through constant tables of string pairs and turns bytes into text.
 * The table functions share one exact string search that writes its output only on a hit, so a
 * caller who must tell a miss from a hit gives the output a known value first. GetMethod compares
 * a certificate's key OID directly instead and sets both URIs together. Conversion to text asks
 * the platform for the size and then for the characters; Base64Line builds on it, strips the line
 * layout and turns a failure code into an exception.
 */
#include "xades/xades_methods.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "capi/wincrypt.h"
#include "common/last_error.h"
#include "common/oids.h"
#include "common/trace_line.h"
#include "trovane_common.h"
#include "trovane_xades.h"

namespace XadesMethods {

// The public names of trovane_xades.h, so what a host names is what signing accepts.
const char* const kDigestGost94 = XADES_DIGEST_METHOD_GOSTR3411_94_URN;
const char* const kDigestGost94W3c = XADES_DIGEST_METHOD_GOSTR3411_94;
const char* const kDigestGost2012_256 = XADES_DIGEST_METHOD_GOSTR3411_2012_256;
const char* const kDigestGost2012_512 = XADES_DIGEST_METHOD_GOSTR3411_2012_512;
const char* const kSignatureGost2001 = XADES_SIGNATURE_METHOD_GOSTR34102001_GOSTR3411_94_URN;
const char* const kSignatureGost2001W3c = XADES_SIGNATURE_METHOD_GOSTR34102001_GOSTR3411_94;
const char* const kSignatureGost2012_256 = XADES_SIGNATURE_METHOD_GOSTR34102012_256;
const char* const kSignatureGost2012_512 = XADES_SIGNATURE_METHOD_GOSTR34102012_512;
const char* const kDigestSha256 = XADES_DIGEST_METHOD_SHA256;
const char* const kDigestSha384 = XADES_DIGEST_METHOD_SHA384;
const char* const kDigestSha512 = XADES_DIGEST_METHOD_SHA512;
const char* const kSignatureRsaSha256 = XADES_SIGNATURE_METHOD_RSA_SHA256;
const char* const kSignatureRsaSha384 = XADES_SIGNATURE_METHOD_RSA_SHA384;
const char* const kSignatureRsaSha512 = XADES_SIGNATURE_METHOD_RSA_SHA512;

namespace {

// One row of a lookup table. The direction depends on the table: URI to OID, OID to URI, or OID to
// OID. The pointers are not owned, so they must refer to strings that live as long as the table.
struct Pair {
    const char* from;
    const char* to;
};

// Both spellings of the GOST R 34.11-94 digest lead to one OID. The mapping therefore cannot
// simply be read backwards, and kDigestMethods fixes which URI is written.
const Pair kDigestOids[] = {
    {kDigestGost94, kOidGostR3411_94},
    {kDigestGost94W3c, kOidGostR3411_94},
    {kDigestGost2012_256, kOidGostR3411_2012_256},
    {kDigestGost2012_512, kOidGostR3411_2012_512},
    {kDigestSha256, kOidSha256},
    {kDigestSha384, kOidSha384},
    {kDigestSha512, kOidSha512},
};

// The values are OIDs of a signature combined with its digest, not the bare key OIDs that
// GetMethod compares.
const Pair kSignatureOids[] = {
    {kSignatureGost2001, kOidGostR3410_2001WithR3411_94},
    {kSignatureGost2001W3c, kOidGostR3410_2001WithR3411_94},
    {kSignatureGost2012_256, kOidGostR3410_2012_256WithR3411},
    {kSignatureGost2012_512, kOidGostR3410_2012_512WithR3411},
    {kSignatureRsaSha256, kOidSha256WithRsa},
    {kSignatureRsaSha384, kOidSha384WithRsa},
    {kSignatureRsaSha512, kOidSha512WithRsa},
};

// The URIs written for a digest OID: the system's URNs for GOST, never the W3C identifiers.
const Pair kDigestMethods[] = {
    {kOidGostR3411_94, kDigestGost94},
    {kOidGostR3411_2012_256, kDigestGost2012_256},
    {kOidGostR3411_2012_512, kDigestGost2012_512},
    {kOidSha256, kDigestSha256},
    {kOidSha384, kDigestSha384},
    {kOidSha512, kDigestSha512},
};

// Linear search by strcmp: case counts, and the first matching row wins. The key must not be null,
// and on a miss the output keeps its old value.
template <size_t N>
bool Lookup(const Pair (&table)[N], const char* key, ATL::CStringA& out) {
    for (const Pair& p : table) {
        if (std::strcmp(p.from, key) == 0) {
            out = p.to;
            return true;
        }
    }
    return false;
}

}  // namespace

ATL::CStringA Base64Line(const BYTE* data, DWORD size) {
    ATL::CStringA text;
    HRESULT hr = ATL2::CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64, text);
    if (FAILED(hr)) {
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    // The platform breaks Base64 into lines ended by CR LF: the bytes 01 02 03 arrive as "AQID"
    // plus CR LF and leave as "AQID". None of the removed characters belongs to the Base64
    // alphabet, so the encoded value is unchanged.
    text.Replace(" ", "");
    text.Replace("\r", "");
    text.Replace("\n", "");
    return text;
}

}  // namespace XadesMethods

using XadesMethods::Pair;

void GetMethod(ATL2::CCertContext cert, ATL::CStringA& digestMethod,
               ATL::CStringA& signatureMethod) {
    // strcmp needs a valid pointer, so this string is replaced only once the context, its info and
    // the OID pointer are all known to be set.
    const char* oid = "";
    PCCERT_CONTEXT c = cert.GetHandle();
    if (c != nullptr && c->pCertInfo != nullptr &&
        c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId != nullptr) {
        oid = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    }
    using namespace XadesMethods;
    // Each branch sets a digest and a signature URI of the same GOST generation. With any other
    // key, RSA included, both strings keep what the caller put in them.
    if (std::strcmp(oid, kOidGostR3410_2001) == 0) {
        digestMethod = kDigestGost94;
        signatureMethod = kSignatureGost2001;
    } else if (std::strcmp(oid, kOidGostR3410_2012_256) == 0) {
        digestMethod = kDigestGost2012_256;
        signatureMethod = kSignatureGost2012_256;
    } else if (std::strcmp(oid, kOidGostR3410_2012_512) == 0) {
        digestMethod = kDigestGost2012_512;
        signatureMethod = kSignatureGost2012_512;
    }
}

void GetDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid) {
    XadesMethods::Lookup(XadesMethods::kDigestOids, digestMethod.GetString(), digestOid);
}

void GetReferenceDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid) {
    // SHA-1 has its own table here so that GetDigestOid keeps rejecting it.
    static const Pair kSha1[] = {{"http://www.w3.org/2000/09/xmldsig#sha1", szOID_OIWSEC_sha1}};
    if (!XadesMethods::Lookup(kSha1, digestMethod.GetString(), digestOid)) {
        GetDigestOid(digestMethod, digestOid);
    }
}

void GetSignatureOid(ATL::CStringA signatureMethod, ATL::CStringA& signatureOid) {
    XadesMethods::Lookup(XadesMethods::kSignatureOids, signatureMethod.GetString(), signatureOid);
}

void GetDigestOidFromSignature(ATL::CStringA oid, ATL::CStringA& digestOid) {
    // A digest OID maps to itself, so a value that is already a digest passes through unchanged.
    // RSA and SHA-2 OIDs have no row and leave the output alone.
    static const Pair kTable[] = {
        {kOidGostR3411_94, kOidGostR3411_94},
        {kOidGostR3410_2001WithR3411_94, kOidGostR3411_94},
        {kOidGostR3410_2001, kOidGostR3411_94},
        {kOidGostR3410_2001Dh, kOidGostR3411_94},
        {kOidGostR3411_2012_256, kOidGostR3411_2012_256},
        {kOidGostR3410_2012_256WithR3411, kOidGostR3411_2012_256},
        {kOidGostR3410_2012_256, kOidGostR3411_2012_256},
        {kOidGostR3410_2012_256Agreement, kOidGostR3411_2012_256},
        {kOidGostR3411_2012_512, kOidGostR3411_2012_512},
        {kOidGostR3410_2012_512WithR3411, kOidGostR3411_2012_512},
        {kOidGostR3410_2012_512, kOidGostR3411_2012_512},
        {kOidGostR3410_2012_512Agreement, kOidGostR3411_2012_512},
    };
    XadesMethods::Lookup(kTable, oid.GetString(), digestOid);
}

bool GetDigestMethodFromDigestAlgOid(const char* digestOid, ATL::CStringA& digestMethod) {
    // The null test must come first, since Lookup hands the key to strcmp.
    return digestOid != nullptr &&
           XadesMethods::Lookup(XadesMethods::kDigestMethods, digestOid, digestMethod);
}

namespace ATL2 {

HRESULT CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                             ATL::CStringA& out) {
    DWORD n = 0;
    // With a null buffer the platform only reports the size, terminating null included. For three
    // bytes in Base64 n is 7: four characters, CR, LF and the null. The leading :: selects the
    // platform function over this one. A failure here leaves out untouched.
    if (!::CryptBinaryToStringA(pbBinary, cbBinary, dwFlags, nullptr, &n)) {
        return trv::hresult_of_last_error();
    }
    char* buffer = out.GetBuffer((int)n + 1);
    DWORD written = n + 1;
    if (!::CryptBinaryToStringA(pbBinary, cbBinary, dwFlags, buffer, &written)) {
        // The buffer taken by GetBuffer has to be released on this path too; out is left empty.
        out.ReleaseBufferSetLength(0);
        return trv::hresult_of_last_error();
    }
    // A length beyond the buffer must never reach ReleaseBufferSetLength. This case raises instead
    // of returning a code.
    if (written > n + 1) {
        out.ReleaseBufferSetLength(0);
        ATL::AtlThrow(E_INVALIDARG);
    }
    // On success written excludes the null, 6 in the example above, and becomes the string's
    // length.
    out.ReleaseBufferSetLength((int)written);
    return S_OK;
}

}  // namespace ATL2

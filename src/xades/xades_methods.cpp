#include "xades/xades_methods.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "capi/wincrypt.h"
#include "common/last_error.h"
#include "common/trace.h"
#include "trovane_common.h"

namespace XadesMethods {

#define TRV_URN "urn:ietf:params:xml:ns:trvxmlsec:algorithms:"
#define W3C_MORE "http://www.w3.org/2001/04/xmldsig-more#"
#define W3C_ENC "http://www.w3.org/2001/04/xmlenc#"

const char* const kDigestGost94 = TRV_URN "gostr3411";
const char* const kDigestGost94W3c = W3C_MORE "gostr3411";
const char* const kDigestGost2012_256 = TRV_URN "gostr34112012-256";
const char* const kDigestGost2012_512 = TRV_URN "gostr34112012-512";
const char* const kSignatureGost2001 = TRV_URN "gostr34102001-gostr3411";
const char* const kSignatureGost2001W3c = W3C_MORE "gostr34102001-gostr3411";
const char* const kSignatureGost2012_256 = TRV_URN "gostr34102012-gostr34112012-256";
const char* const kSignatureGost2012_512 = TRV_URN "gostr34102012-gostr34112012-512";
const char* const kDigestSha256 = W3C_ENC "sha256";
const char* const kDigestSha384 = W3C_MORE "sha384";
const char* const kDigestSha512 = W3C_ENC "sha512";
const char* const kSignatureRsaSha256 = W3C_MORE "rsa-sha256";
const char* const kSignatureRsaSha384 = W3C_MORE "rsa-sha384";
const char* const kSignatureRsaSha512 = W3C_MORE "rsa-sha512";

namespace {

struct Pair {
    const char* from;
    const char* to;
};

const char kOidGost94[] = "1.2.643.2.2.9";
const char kOidGost2012_256[] = "1.2.643.7.1.1.2.2";
const char kOidGost2012_512[] = "1.2.643.7.1.1.2.3";
const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
const char kOidSha384[] = "2.16.840.1.101.3.4.2.2";
const char kOidSha512[] = "2.16.840.1.101.3.4.2.3";

const Pair kDigestOids[] = {
    {kDigestGost94, kOidGost94},
    {kDigestGost94W3c, kOidGost94},
    {kDigestGost2012_256, kOidGost2012_256},
    {kDigestGost2012_512, kOidGost2012_512},
    {kDigestSha256, kOidSha256},
    {kDigestSha384, kOidSha384},
    {kDigestSha512, kOidSha512},
};

const Pair kSignatureOids[] = {
    {kSignatureGost2001, "1.2.643.2.2.3"},          {kSignatureGost2001W3c, "1.2.643.2.2.3"},
    {kSignatureGost2012_256, "1.2.643.7.1.1.3.2"},  {kSignatureGost2012_512, "1.2.643.7.1.1.3.3"},
    {kSignatureRsaSha256, "1.2.840.113549.1.1.11"}, {kSignatureRsaSha384, "1.2.840.113549.1.1.12"},
    {kSignatureRsaSha512, "1.2.840.113549.1.1.13"},
};

// The URIs written for a digest OID: the system's URNs for GOST, never the W3C identifiers.
const Pair kDigestMethods[] = {
    {kOidGost94, kDigestGost94},
    {kOidGost2012_256, kDigestGost2012_256},
    {kOidGost2012_512, kDigestGost2012_512},
    {kOidSha256, kDigestSha256},
    {kOidSha384, kDigestSha384},
    {kOidSha512, kDigestSha512},
};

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
    text.Replace(" ", "");
    text.Replace("\r", "");
    text.Replace("\n", "");
    return text;
}

}  // namespace XadesMethods

using XadesMethods::Pair;

void GetMethod(ATL2::CCertContext cert, ATL::CStringA& digestMethod,
               ATL::CStringA& signatureMethod) {
    const char* oid = "";
    PCCERT_CONTEXT c = cert.GetHandle();
    if (c != nullptr && c->pCertInfo != nullptr &&
        c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId != nullptr) {
        oid = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    }
    using namespace XadesMethods;
    if (std::strcmp(oid, "1.2.643.2.2.19") == 0) {
        digestMethod = kDigestGost94;
        signatureMethod = kSignatureGost2001;
    } else if (std::strcmp(oid, "1.2.643.7.1.1.1.1") == 0) {
        digestMethod = kDigestGost2012_256;
        signatureMethod = kSignatureGost2012_256;
    } else if (std::strcmp(oid, "1.2.643.7.1.1.1.2") == 0) {
        digestMethod = kDigestGost2012_512;
        signatureMethod = kSignatureGost2012_512;
    }
}

void GetDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid) {
    XadesMethods::Lookup(XadesMethods::kDigestOids, digestMethod.GetString(), digestOid);
}

void GetReferenceDigestOid(ATL::CStringA digestMethod, ATL::CStringA& digestOid) {
    static const Pair kSha1[] = {{"http://www.w3.org/2000/09/xmldsig#sha1", "1.3.14.3.2.26"}};
    if (!XadesMethods::Lookup(kSha1, digestMethod.GetString(), digestOid)) {
        GetDigestOid(digestMethod, digestOid);
    }
}

void GetSignatureOid(ATL::CStringA signatureMethod, ATL::CStringA& signatureOid) {
    XadesMethods::Lookup(XadesMethods::kSignatureOids, signatureMethod.GetString(), signatureOid);
}

void GetDigestOidFromSignature(ATL::CStringA oid, ATL::CStringA& digestOid) {
    static const Pair kTable[] = {
        {"1.2.643.2.2.9", "1.2.643.2.2.9"},         {"1.2.643.2.2.3", "1.2.643.2.2.9"},
        {"1.2.643.2.2.19", "1.2.643.2.2.9"},        {"1.2.643.2.2.98", "1.2.643.2.2.9"},
        {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.2"}, {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"}, {"1.2.643.7.1.1.6.1", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.2.3", "1.2.643.7.1.1.2.3"}, {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"},
        {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"}, {"1.2.643.7.1.1.6.2", "1.2.643.7.1.1.2.3"},
    };
    XadesMethods::Lookup(kTable, oid.GetString(), digestOid);
}

bool GetDigestMethodFromDigestAlgOid(const char* digestOid, ATL::CStringA& digestMethod) {
    return digestOid != nullptr &&
           XadesMethods::Lookup(XadesMethods::kDigestMethods, digestOid, digestMethod);
}

namespace ATL2 {

HRESULT CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                             ATL::CStringA& out) {
    DWORD n = 0;
    if (!::CryptBinaryToStringA(pbBinary, cbBinary, dwFlags, nullptr, &n)) {
        return trv::hresult_of_last_error();
    }
    char* buffer = out.GetBuffer((int)n + 1);
    DWORD written = n + 1;
    if (!::CryptBinaryToStringA(pbBinary, cbBinary, dwFlags, buffer, &written)) {
        out.ReleaseBufferSetLength(0);
        return trv::hresult_of_last_error();
    }
    if (written > n + 1) {
        out.ReleaseBufferSetLength(0);
        ATL::AtlThrow(E_INVALIDARG);
    }
    out.ReleaseBufferSetLength((int)written);
    return S_OK;
}

}  // namespace ATL2

// CryptoAPI URL retrieval (http and https only, cached in the platform home) and the URLs a
// certificate names. Layouts are those of 64-bit Windows (asserted below).
#pragma once

#include "capi/cert.h"

typedef void* HCRYPTASYNC;

struct CRYPT_BLOB_ARRAY {
    DWORD cBlob;
    PCRYPT_DATA_BLOB rgBlob;
};
typedef CRYPT_BLOB_ARRAY* PCRYPT_BLOB_ARRAY;

struct CRYPT_CREDENTIALS {
    DWORD cbSize;
    LPCSTR pszCredentialsOid;
    void* pvCredentials;
};
typedef CRYPT_CREDENTIALS* PCRYPT_CREDENTIALS;

struct CRYPT_RETRIEVE_AUX_INFO {
    DWORD cbSize;
    FILETIME* pLastSyncTime;           // out: when the object was fetched from the wire
    DWORD dwMaxUrlRetrievalByteCount;  // in: cap on the body (0: the configured cap)
    void* pPreFetchInfo;
    void* pFlushInfo;
    void* ppResponseInfo;
    LPWSTR pwszCacheFileNamePrefix;
    LPFILETIME pftCacheResync;  // in: cache entries fetched before this time are not used
    BOOL fProxyCacheRetrieval;
    DWORD dwHttpStatusCode;  // out: HTTP status of the exchange, 0 when none
    LPWSTR* ppwszErrorResponseHeaders;
    PCRYPT_DATA_BLOB* ppErrorContentBlob;
};
typedef CRYPT_RETRIEVE_AUX_INFO* PCRYPT_RETRIEVE_AUX_INFO;

struct CRYPT_URL_ARRAY {
    DWORD cUrl;
    LPWSTR* rgwszUrl;
};
typedef CRYPT_URL_ARRAY* PCRYPT_URL_ARRAY;

struct CRYPT_URL_INFO {
    DWORD cbSize;
    DWORD dwSyncDeltaTime;
    DWORD cGroup;
    DWORD* rgcGroupEntry;
};
typedef CRYPT_URL_INFO* PCRYPT_URL_INFO;

static_assert(sizeof(CRYPT_BLOB_ARRAY) == 16, "CRYPT_BLOB_ARRAY layout");
static_assert(sizeof(CRYPT_RETRIEVE_AUX_INFO) == 88, "CRYPT_RETRIEVE_AUX_INFO layout");
static_assert(sizeof(CRYPT_URL_ARRAY) == 16, "CRYPT_URL_ARRAY layout");
static_assert(sizeof(CRYPT_URL_INFO) == 24, "CRYPT_URL_INFO layout");

// Object types of CryptRetrieveObjectByUrlW (null: the body as a CRYPT_BLOB_ARRAY).
#define CONTEXT_OID_CERTIFICATE ((LPCSTR)1)
#define CONTEXT_OID_CRL ((LPCSTR)2)
#define CONTEXT_OID_CTL ((LPCSTR)3)
#define CONTEXT_OID_PKCS7 ((LPCSTR)4)
#define CONTEXT_OID_CAPI2_ANY ((LPCSTR)5)
#define CONTEXT_OID_OCSP_RESP ((LPCSTR)6)

#define CRYPT_RETRIEVE_MULTIPLE_OBJECTS 0x00000001
#define CRYPT_CACHE_ONLY_RETRIEVAL 0x00000002
#define CRYPT_WIRE_ONLY_RETRIEVAL 0x00000004
#define CRYPT_DONT_CACHE_RESULT 0x00000008
#define CRYPT_ASYNC_RETRIEVAL 0x00000010
#define CRYPT_HTTP_POST_RETRIEVAL 0x00100000

// Kinds of URL of CryptGetObjectUrl.
#define URL_OID_CERTIFICATE_ISSUER ((LPCSTR)1)
#define URL_OID_CERTIFICATE_CRL_DIST_POINT ((LPCSTR)2)
#define URL_OID_CERTIFICATE_FRESHEST_CRL ((LPCSTR)6)
#define URL_OID_CERTIFICATE_OCSP ((LPCSTR)9)
#define URL_OID_CERTIFICATE_OCSP_AND_CRL_DIST_POINT ((LPCSTR)10)

// At most this many URLs of one kind (CRL distribution points, delta CRL points, OCSP
// responders) are asked about one certificate in one check: real certificates name one or two,
// and each may hold the caller for a time-out.
#define TRV_MAX_URLS_PER_KIND 4

#define CRYPT_GET_URL_FROM_PROPERTY 0x00000001
#define CRYPT_GET_URL_FROM_EXTENSION 0x00000002

#define szOID_FRESHEST_CRL "2.5.29.46"
#define szOID_PKIX_OCSP "1.3.6.1.5.5.7.48.1"
#define szOID_PKIX_CA_ISSUERS "1.3.6.1.5.5.7.48.2"

extern "C" {

// Fetches the object at pszUrl (http or https only; every other scheme fails with
// ERROR_INTERNET_UNRECOGNIZED_SCHEME) and returns it in *ppvObject: a PCCERT_CONTEXT for
// CONTEXT_OID_CERTIFICATE, a PCCRL_CONTEXT for CONTEXT_OID_CRL, and for CONTEXT_OID_OCSP_RESP or
// a null type a CRYPT_BLOB_ARRAY of one blob, the body, allocated as one block and released with
// free(). With CRYPT_HTTP_POST_RETRIEVAL, pszUrl is "<address>/<URL-escaped Base64 of the
// body>?Content-type: <type>" and the body is POSTed to the address with that content type.
// Answers come from the cache in the platform home while they are fresh (a CRL until its
// nextUpdate, an OCSP response for "\config\Brannock\cache_settings\OcspValiditySeconds"
// seconds, anything else for "\config\net\CacheSeconds", default one day) and were fetched
// after *pAuxInfo->pftCacheResync; CRYPT_CACHE_ONLY_RETRIEVAL never goes to the wire,
// CRYPT_WIRE_ONLY_RETRIEVAL never reads the cache, CRYPT_DONT_CACHE_RESULT never writes it.
// dwTimeout is in milliseconds (0: the configured time-out). pAuxInfo (may be null) receives
// the HTTP status. Only answers with status 200 that decode as the type asked for count; on
// failure *ppvObject is left as it was.
BOOL WINAPI CryptRetrieveObjectByUrlW(LPCWSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags,
                                      DWORD dwTimeout, void** ppvObject, HCRYPTASYNC hAsyncRetrieve,
                                      PCRYPT_CREDENTIALS pCredentials, void* pvVerify,
                                      PCRYPT_RETRIEVE_AUX_INFO pAuxInfo);

// The URLs a certificate (pvPara, a PCCERT_CONTEXT) names: its CRL distribution points (full
// names that are URIs), freshest CRL points, OCSP or CA-issuer locations of its authority
// information access. Size protocol: with pUrlArray null, *pcbUrlArray receives the size; the
// array and its strings are written into the one buffer. CRYPT_E_NOT_FOUND when it names none.
BOOL WINAPI CryptGetObjectUrl(LPCSTR pszUrlOid, void* pvPara, DWORD dwFlags,
                              PCRYPT_URL_ARRAY pUrlArray, DWORD* pcbUrlArray,
                              PCRYPT_URL_INFO pUrlInfo, DWORD* pcbUrlInfo, void* pvReserved);

}  // extern "C"

// CryptRetrieveObjectByUrlW: GET (or, in the POST retrieval form, POST) over the platform's HTTP
// client, with the URL cache of the platform home in front.
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "asn1data/ocsp.h"
#include "base/guarded.h"
#include "capi/net.h"
#include "capi/url/cache.h"
#include "net/http.h"
#include "support/support.h"
#include "win32/fail.h"

namespace {

// The kind picks the parser in make_object, the release function in ~Object and the age rule in
// fresh, so a new kind has to be handled in all three.
enum class Kind { blob, certificate, crl, ocsp };

// The object type arrives as a small integer cast to a string pointer, so the pointer's value is
// compared and its target is never read. A null pointer asks for the raw bytes. A pointer to a
// real OID string lands in the default branch and fails with ERROR_NOT_SUPPORTED, as do the other
// integers.
Kind kind_of(LPCSTR oid) {
    switch (reinterpret_cast<uintptr_t>(oid)) {
        case 0:
            return Kind::blob;
        case 1:
            return Kind::certificate;
        case 2:
            return Kind::crl;
        case 6:
            return Kind::ocsp;
        default:
            trv::fail_win32(ERROR_NOT_SUPPORTED);
    }
}

// A retrieved object until it is handed to the caller.
struct Object {
    Kind kind;
    // Owned. It is a certificate context, a CRL context or a malloc block according to kind, and
    // stays null until make_object succeeds.
    void* p = nullptr;
    explicit Object(Kind k) : kind(k) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    // Each kind comes from a different allocator, so the release must match kind. The blob and
    // ocsp kinds share the malloc block.
    ~Object() {
        if (kind == Kind::certificate) {
            CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(p));
        } else if (kind == Kind::crl) {
            CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(p));
        } else {
            std::free(p);
        }
    }
    // Passes ownership to the caller. Clearing p keeps the destructor from freeing what the caller
    // now holds.
    void* release() {
        void* out = p;
        p = nullptr;
        return out;
    }
};

// The object the body stands for; throws when it is not one.
void make_object(Object& object, const std::vector<unsigned char>& body) {
    // The CryptoAPI structures carry the length in a 32-bit DWORD, so a larger body would be cut
    // short by the cast below.
    if (body.empty() || body.size() > 0xFFFFFFFFu) {
        trv::fail(CRYPT_E_BAD_ENCODE);
    }
    DWORD size = static_cast<DWORD>(body.size());
    const DWORD enc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (object.kind == Kind::certificate) {
        object.p = const_cast<CERT_CONTEXT*>(CertCreateCertificateContext(enc, body.data(), size));
    } else if (object.kind == Kind::crl) {
        object.p = const_cast<CRL_CONTEXT*>(CertCreateCRLContext(enc, body.data(), size));
    } else {
        // The response is decoded only as a check that the body is well formed. The decoded form
        // is dropped and the caller gets the original bytes, in the same layout as a plain blob.
        if (object.kind == Kind::ocsp) {
            ASN1BERDecodeBuffer buffer(body.data(), body.size());
            asn1data::ASN1T_OCSPResponse response{};
            int status = asn1data::ASN1C_OCSPResponse(buffer, response).decode();
            if (status < 0) {
                trv::fail(rtErrToHResult(status));
            }
        }
        // One block, so that the caller releases it with one free().
        auto* array = static_cast<CRYPT_BLOB_ARRAY*>(
            std::malloc(sizeof(CRYPT_BLOB_ARRAY) + sizeof(CRYPT_DATA_BLOB) + body.size()));
        if (array == nullptr) {
            throw std::bad_alloc();
        }
        // The block holds the array header, one blob header and then the bytes, with both inner
        // pointers aimed into the block itself. With 64-bit pointers each header takes 16 bytes,
        // so a 100-byte body needs 132 bytes and its data starts at offset 32.
        auto* blob = reinterpret_cast<CRYPT_DATA_BLOB*>(array + 1);
        blob->cbData = size;
        blob->pbData = reinterpret_cast<BYTE*>(blob + 1);
        std::memcpy(blob->pbData, body.data(), body.size());
        array->cBlob = 1;
        array->rgBlob = blob;
        object.p = array;
    }
    // Only the two context branches can arrive here with null, since the blob branch throws on a
    // failed allocation. The last error must be read before another call can replace it.
    if (object.p == nullptr) {
        trv::fail(HRESULT_FROM_WIN32(CSP_GetLastError()));
    }
}

// FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds from
// then to the Unix epoch. Unix time 0 gives 116444736000000000, which splits into a high half of
// 0x019DB1DE and a low half of 0xD53E8000.
FILETIME filetime_of(int64_t seconds) {
    uint64_t t = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// The fallback applies only when the setting cannot be read. A configured 0 or negative number is
// returned as it is, and in fresh it stops the entries it governs from answering.
long config_seconds(const char* path, long fallback) {
    long value = 0;
    return support_registry_get_long(path, &value) == 0 ? value : fallback;
}

// Whether a cached object may still answer. Its age is the cache's own record of the fetch (the
// entry's write time): an entry written in the future (a clock set back) has no age to trust.
bool fresh(const Object& object, int64_t fetched, int64_t now) {
    const int64_t age = now - fetched;
    // A CRL that carries nextUpdate is judged by that time alone, and the age of the entry plays
    // no part. It stops answering at the very second of nextUpdate.
    if (object.kind == Kind::crl) {
        const CRL_INFO* info = static_cast<PCCRL_CONTEXT>(object.p)->pCrlInfo;
        if (info->NextUpdate.dwLowDateTime != 0 || info->NextUpdate.dwHighDateTime != 0) {
            FILETIME current = filetime_of(now);
            return CSP_CompareFileTime(&info->NextUpdate, &current) > 0;
        }
        // Without nextUpdate the CRL never says when a newer one is due: it answers for the
        // configured age after its fetch only.
        return age >= 0 && age < config_seconds("\\config\\net\\CrlCacheMaxAgeSeconds", 86400);
    }
    // With the default of 86400 an entry fetched 86399 seconds ago still answers and one fetched
    // 86400 seconds ago does not. The OCSP default is 0, which no age can satisfy, so cached OCSP
    // responses are used only once a validity is configured.
    long validity =
        object.kind == Kind::ocsp
            ? config_seconds("\\config\\Brannock\\cache_settings\\OcspValiditySeconds", 0)
            : config_seconds("\\config\\net\\CacheSeconds", 86400);
    return age >= 0 && age < validity;
}

// A caller's resync time rules out entries fetched before it. One fetched at exactly that time is
// kept, and without a resync time nothing is ruled out.
bool older_than(int64_t fetched, const FILETIME* resync) {
    if (resync == nullptr) {
        return false;
    }
    FILETIME f = filetime_of(fetched);
    return CSP_CompareFileTime(&f, resync) < 0;
}

// Turns each %XX into one byte, so "a%2Bb" becomes "a+b". A literal '+' stays a plus, which Base64
// needs. A '%' without two hex digits after it fails with E_INVALIDARG.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                trv::fail(E_INVALIDARG);
            }
            char hex[3] = {text[i + 1], text[i + 2], 0};
            out.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "<address>/<escaped Base64>?Content-type: <type>" -> address, body and header line.
void split_post_form(const std::string& url, trv::net::HttpRequest& request,
                     std::vector<unsigned char>& body) {
    // The slash is searched backwards from the '?', so one inside the content type is not taken. A
    // '/' of the Base64 text itself must arrive as %2F, or the address would be cut there. For
    // "h/o/TUE%3D?Content-type: a/b" the '?' is at 10 and the slash at 3, which leaves the address
    // "h/o" and the text "TUE%3D", decoded to two bytes.
    size_t query = url.find('?');
    size_t slash = url.rfind('/', query);
    if (query == std::string::npos || slash == std::string::npos || slash + 1 >= query) {
        trv::fail(E_INVALIDARG);
    }
    std::string header = url.substr(query + 1);
    const char kPrefix[] = "content-type:";
    // The prefix is 13 characters without its terminator. A header of that length or less names no
    // type and is refused.
    if (header.size() <= sizeof(kPrefix) - 1 ||
        strncasecmp(header.c_str(), kPrefix, sizeof(kPrefix) - 1) != 0) {
        trv::fail(E_INVALIDARG);
    }
    std::string b64 = unescape(url.substr(slash + 1, query - slash - 1));
    // The first call only measures and the second one decodes. The body is then resized to the
    // count the second call reports.
    DWORD size = 0;
    if (!CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr) ||
        size == 0) {
        trv::fail(E_INVALIDARG);
    }
    body.resize(size);
    if (!CryptStringToBinaryA(b64.c_str(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                              body.data(), &size, nullptr, nullptr)) {
        trv::fail(E_INVALIDARG);
    }
    body.resize(size);
    request.url = url.substr(0, slash);
    request.post = true;
    request.headers.push_back(header);
}

}  // namespace

extern "C" {

// Checks the arguments, tries the cache, then goes to the network. *ppvObject is written only on
// success, and the caller then owns the object.
BOOL WINAPI CryptRetrieveObjectByUrlW(LPCWSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags,
                                      DWORD dwTimeout, void** ppvObject, HCRYPTASYNC hAsyncRetrieve,
                                      PCRYPT_CREDENTIALS, void*,
                                      PCRYPT_RETRIEVE_AUX_INFO pAuxInfo) {
    // The answers of the common case, nothing cached and the origin backed off, return without
    // raising.
    return trv::guarded([&]() -> bool {
        if (pszUrl == nullptr || ppvObject == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        if (hAsyncRetrieve != nullptr ||
            (dwRetrievalFlags & (CRYPT_ASYNC_RETRIEVAL | CRYPT_RETRIEVE_MULTIPLE_OBJECTS)) != 0) {
            trv::fail_win32(ERROR_NOT_SUPPORTED);
        }
        Object object(kind_of(pszObjectOid));
        // The end offset of each field is compared with cbSize, so that nothing past the caller's
        // structure is touched. One too short to hold dwHttpStatusCode is refused.
        const size_t kStatusEnd = offsetof(CRYPT_RETRIEVE_AUX_INFO, dwHttpStatusCode) + 4;
        const size_t kCapEnd = offsetof(CRYPT_RETRIEVE_AUX_INFO, dwMaxUrlRetrievalByteCount) + 4;
        const size_t kResyncEnd = offsetof(CRYPT_RETRIEVE_AUX_INFO, pftCacheResync) + 8;
        PCRYPT_RETRIEVE_AUX_INFO aux =
            pAuxInfo != nullptr && pAuxInfo->cbSize >= kStatusEnd ? pAuxInfo : nullptr;
        if (pAuxInfo != nullptr && pAuxInfo->cbSize < kStatusEnd) {
            trv::fail(E_INVALIDARG);
        }

        const std::string url = trv::net::narrow(pszUrl);
        trv::net::HttpRequest request;
        std::vector<unsigned char> body;
        if (dwRetrievalFlags & CRYPT_HTTP_POST_RETRIEVAL) {
            split_post_form(url, request, body);
            // The request only points at the bytes, so body has to outlive the exchange below.
            request.body = body.data();
            request.body_size = body.size();
        } else {
            request.url = url;
            request.follow_redirects = true;
        }
        std::string scheme = trv::net::url_scheme(request.url);
        if (scheme != "http" && scheme != "https") {
            trv::fail_win32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        }
        request.timeout_ms = dwTimeout != 0 ? dwTimeout : trv::net::configured_timeout_ms();
        request.max_body =
            aux != nullptr && aux->cbSize >= kCapEnd && aux->dwMaxUrlRetrievalByteCount
                ? aux->dwMaxUrlRetrievalByteCount
                : trv::net::configured_max_body();
        const FILETIME* resync =
            aux != nullptr && aux->cbSize >= kResyncEnd ? aux->pftCacheResync : nullptr;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // Cleared before any lookup, so the caller sees 0 when the answer came from the cache or
        // no reply was received.
        if (aux != nullptr) {
            aux->dwHttpStatusCode = 0;
        }

        if ((dwRetrievalFlags & CRYPT_WIRE_ONLY_RETRIEVAL) == 0) {
            // The key is the URL as the caller gave it, not request.url. In the POST form it still
            // contains the encoded body, so different requests to one address get separate
            // entries.
            auto entry = trv::net::cache_read(url, request.max_body);
            if (entry && !older_than(entry->fetched, resync)) {
                // A separate object, because make_object overwrites p without freeing it. The
                // outer object must still be empty if the network path fills it.
                Object cached(object.kind);
                bool usable = false;
                try {
                    make_object(cached, entry->body);
                    usable = fresh(cached, entry->fetched, now);
                } catch (const ATL::CAtlException&) {
                    usable = false;  // a damaged entry is fetched again
                }
                if (usable) {
                    if (aux != nullptr && aux->pLastSyncTime != nullptr) {
                        *aux->pLastSyncTime = filetime_of(entry->fetched);
                    }
                    *ppvObject = cached.release();
                    return true;
                }
            }
        }
        // With both the wire-only and the cache-only flag set, the cache was skipped above and
        // this still returns CRYPT_E_NOT_FOUND without a request.
        if (dwRetrievalFlags & CRYPT_CACHE_ONLY_RETRIEVAL) {
            trv::set_failure(trv::last_error_of(CRYPT_E_NOT_FOUND));
            return false;
        }
        if (DWORD error = trv::net::offline_error(request)) {
            trv::set_failure(error);
            return false;
        }
        trv::net::HttpReply reply = trv::net::http_exchange(request);
        // Stored before the status is judged, so a caller whose retrieval fails on a 404 can still
        // read 404 here.
        if (aux != nullptr) {
            aux->dwHttpStatusCode = static_cast<DWORD>(reply.status);
        }
        if (reply.status != 200) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        // Parsing comes before the cache write, so a body that is not the requested object is
        // never stored.
        make_object(object, reply.body);
        if ((dwRetrievalFlags & CRYPT_DONT_CACHE_RESULT) == 0) {
            // The result is ignored on purpose of order: the object is already complete, and a
            // failed write costs only a later fetch. Wire-only retrievals store their result too.
            trv::net::cache_write(url, reply.body);
        }
        if (aux != nullptr && aux->pLastSyncTime != nullptr) {
            *aux->pLastSyncTime = filetime_of(now);
        }
        *ppvObject = object.release();
        return true;
    });
}

}  // extern "C"

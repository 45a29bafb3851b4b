// URLs of certificates, and CryptGetObjectUrl.
#include "capi/revocation/urls.h"

#include <cstring>

// The type library (OpenSSL's headers) before the CryptoAPI, whose X509_NAME is a macro.
#include "asn1data/pkix.h"
#include "base/guarded.h"
#include "capi/net.h"
#include "win32/fail.h"
#include "win32/utf8.h"

namespace trv {
namespace revocation {

namespace {

// Name forms other than URIs, such as directory names, are passed over. Schemes are not filtered
// here, so an ldap URI is listed beside an http one; fetchable drops it before retrieval.
void add_uris(ASN1TSeqOfList names, std::vector<std::string>& out) {
    for (size_t i = 0; i < rtSeqOfCount(names); ++i) {
        auto* name = rtSeqOfAt<asn1data::ASN1T_GeneralName>(names, i);
        if (name->t == asn1data::T_GeneralName_uniformResourceIdentifier &&
            name->u.uniformResourceIdentifier != nullptr) {
            out.emplace_back(name->u.uniformResourceIdentifier);
        }
    }
}

}  // namespace

// OCSP and CA issuer URLs share the authority information access extension, so the kind is passed
// on for extension_urls to pick the entries by access method.
std::vector<std::string> certificate_urls(const CERT_INFO& cert, UrlKind kind) {
    const char* oid = kind == UrlKind::crl_dist_point ? szOID_CRL_DIST_POINTS
                      : kind == UrlKind::freshest_crl ? szOID_FRESHEST_CRL
                                                      : szOID_AUTHORITY_INFO_ACCESS;
    return extension_urls(CertFindExtension(oid, cert.cExtension, cert.rgExtension), kind);
}

std::vector<std::string> extension_urls(const CERT_EXTENSION* ext, UrlKind kind) {
    std::vector<std::string> urls;
    if (ext == nullptr) {
        return urls;
    }
    ASN1CTXT ctxt;
    if (rtInitContext(&ctxt) != 0) {
        throw std::bad_alloc();
    }
    ASN1TSeqOfList list = nullptr;
    // The freshest CRL extension has the same syntax as the CRL distribution points. Both syntaxes
    // are sequences, so one list variable serves, but the element type read in the loop must match
    // the item chosen here.
    const ASN1_ITEM* item = kind == UrlKind::ca_issuers || kind == UrlKind::ocsp
                                ? asn1data::AuthorityInfoAccessSyntax_it()
                                : asn1data::CRLDistPointsSyntax_it();
    if (asn1rt::decodeItemBytes(&ctxt, item, ext->Value.pbData, ext->Value.cbData, &list) < 0) {
        return urls;
    }
    for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
        if (kind == UrlKind::crl_dist_point || kind == UrlKind::freshest_crl) {
            auto* dp = rtSeqOfAt<asn1data::ASN1T_DistributionPoint>(list, i);
            // A point may have no name, only a CRL issuer, or a name relative to that issuer;
            // neither holds a URL, so such points add nothing.
            if (dp->distributionPoint != nullptr &&
                dp->distributionPoint->t == asn1data::T_DistributionPointName_fullName) {
                add_uris(dp->distributionPoint->u.fullName, urls);
            }
        } else {
            auto* ad = rtSeqOfAt<asn1data::ASN1T_AccessDescription>(list, i);
            char text[128];
            // The two access methods stand side by side in one extension, so each entry's OID is
            // compared as text with the one wanted, and an OID that cannot be written as text is
            // skipped.
            if (rtOidToText(&ad->accessMethod, text, sizeof(text)) > 0 &&
                std::strcmp(text,
                            kind == UrlKind::ocsp ? szOID_PKIX_OCSP : szOID_PKIX_CA_ISSUERS) == 0 &&
                ad->accessLocation.t == asn1data::T_GeneralName_uniformResourceIdentifier &&
                ad->accessLocation.u.uniformResourceIdentifier != nullptr) {
                urls.emplace_back(ad->accessLocation.u.uniformResourceIdentifier);
            }
        }
    }
    return urls;
}

}  // namespace revocation
}  // namespace trv

extern "C" {

// Meant to be called twice: with a null pUrlArray to learn the size, then with a buffer of that
// size. The URLs are gathered and converted anew each time, and the flags and the last parameter
// are ignored.
BOOL WINAPI CryptGetObjectUrl(LPCSTR pszUrlOid, void* pvPara, DWORD, PCRYPT_URL_ARRAY pUrlArray,
                              DWORD* pcbUrlArray, PCRYPT_URL_INFO pUrlInfo, DWORD* pcbUrlInfo,
                              void*) {
    using trv::revocation::UrlKind;
    return trv::guarded([&] {
        if (pvPara == nullptr || pcbUrlArray == nullptr ||
            (pUrlInfo != nullptr && pcbUrlInfo == nullptr)) {
            trv::fail(E_INVALIDARG);
        }
        // Every selector accepted below concerns a certificate, so pvPara is read as a certificate
        // context before the selector is looked at.
        const CERT_INFO* info = static_cast<PCCERT_CONTEXT>(pvPara)->pCertInfo;
        if (info == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::vector<std::string> urls;
        auto add = [&](UrlKind kind) {
            for (std::string& u : trv::revocation::certificate_urls(*info, kind)) {
                urls.push_back(std::move(u));
            }
        };
        // The selector is a small integer carried in a pointer, so it is compared as a number and
        // never dereferenced. A pointer to real OID text ends in the default case.
        switch (reinterpret_cast<uintptr_t>(pszUrlOid)) {
            case 1:
                add(UrlKind::ca_issuers);
                break;
            case 2:
                add(UrlKind::crl_dist_point);
                break;
            case 6:
                add(UrlKind::freshest_crl);
                break;
            case 9:
                add(UrlKind::ocsp);
                break;
            // OCSP URLs come ahead of the CRL ones, and one kind is enough: the call fails as not
            // found only when both are absent.
            case 10:
                add(UrlKind::ocsp);
                add(UrlKind::crl_dist_point);
                break;
            default:
                trv::fail_win32(ERROR_NOT_SUPPORTED);
        }
        if (urls.empty()) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        // Array, pointers, then the wide strings, all in the caller's one buffer.
        std::vector<std::wstring> wide;
        // Counts the bytes of the final layout. Each URL adds one pointer and its characters with
        // a terminating null, so a URL of 10 characters adds a pointer and 11 wide characters.
        size_t size = sizeof(CRYPT_URL_ARRAY);
        for (const std::string& u : urls) {
            size_t n = 0;
            std::wstring w;
            // The first decode only validates and measures; the second, below, fills a string of
            // exactly that length.
            if (trv::utf8::decode(u.data(), u.size(), nullptr, 0, &n) != trv::utf8::Status::ok) {
                continue;  // not text: no URL
            }
            w.resize(n);
            trv::utf8::decode(u.data(), u.size(), &w[0], n, &n);
            size += sizeof(LPWSTR) + (w.size() + 1) * sizeof(wchar_t);
            wide.push_back(std::move(w));
        }
        // Checked again because the conversion may have dropped every URL found.
        if (wide.empty()) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        // Sizes are reported in a DWORD, so a larger total has to be refused before the casts
        // below cut it short.
        if (size > 0xFFFFFFFFu) {
            trv::fail(E_INVALIDARG);
        }
        // The info structure is settled before the array, so if it is too small the call ends
        // without reporting the array's size. Only cbSize is filled in; the other fields are zero.
        if (pcbUrlInfo != nullptr) {
            DWORD need = sizeof(CRYPT_URL_INFO);
            if (pUrlInfo != nullptr) {
                if (*pcbUrlInfo < need) {
                    *pcbUrlInfo = need;
                    trv::fail_win32(ERROR_MORE_DATA);
                }
                std::memset(pUrlInfo, 0, need);
                pUrlInfo->cbSize = need;
            }
            *pcbUrlInfo = need;
        }
        // A size query succeeds without writing any URL.
        if (pUrlArray == nullptr) {
            *pcbUrlArray = static_cast<DWORD>(size);
            return;
        }
        // Nothing has been written to the array yet, so the caller can retry with the size
        // reported here.
        if (*pcbUrlArray < size) {
            *pcbUrlArray = static_cast<DWORD>(size);
            trv::fail_win32(ERROR_MORE_DATA);
        }
        auto* base = reinterpret_cast<unsigned char*>(pUrlArray);
        auto** pointers = reinterpret_cast<LPWSTR*>(base + sizeof(CRYPT_URL_ARRAY));
        // The text starts after the last pointer, so with two URLs it follows the header and two
        // pointers. The count must be that of wide, as size was summed over the same strings.
        auto* text = reinterpret_cast<wchar_t*>(pointers + wide.size());
        for (size_t i = 0; i < wide.size(); ++i) {
            std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(wchar_t));
            // The pointers lead into the caller's own buffer, so the strings need no separate
            // freeing, but a bytewise copy of the buffer would still point into the old one.
            pointers[i] = text;
            text += wide[i].size() + 1;
        }
        pUrlArray->cUrl = static_cast<DWORD>(wide.size());
        pUrlArray->rgwszUrl = pointers;
        *pcbUrlArray = static_cast<DWORD>(size);
    });
}

}  // extern "C"

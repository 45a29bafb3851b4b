// Whether a time-stamp token's tsa field names a certificate: general names compared as
// RFC 5280 7 compares them.
#include <climits>
#include <cstring>
#include <string>

#include "asn1/general_name.h"
#include "common/decoded_once.h"
#include "tsp/client_stamp_impl.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

Trovane::CBlob valueOf(const CERT_NAME_BLOB& blob) {
    return Trovane::CBlob(blob.pbData, blob.cbData);
}

bool sameDirectoryName(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    if (a.cbData() > UINT_MAX || b.cbData() > UINT_MAX) {
        return false;
    }
    CERT_NAME_BLOB x{static_cast<DWORD>(a.cbData()), const_cast<BYTE*>(a.pbData())};
    CERT_NAME_BLOB y{static_cast<DWORD>(b.cbData()), const_cast<BYTE*>(b.pbData())};
    return a == b || TrvCompareCertificateNameRfc5280(&x, &y) != FALSE;
}

wchar_t asciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool sameIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Two general names of one form as RFC 5280 7 compares them: directory names by 7.1, DNS names
// without regard to case, mail addresses with the host part without regard to case; the others
// by their encoding.
bool sameGeneralName(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    if (a == b) {
        return true;
    }
    ASN1::CGeneralName x, y;
    try {
        x.decode(a);
        y.decode(b);
    } catch (...) {
        return false;  // a form not held here: its encoding alone names it
    }
    if (x.get_type() != y.get_type()) {
        return false;
    }
    switch (x.get_type()) {
        case ASN1::CGeneralName::directoryName:
            return sameDirectoryName(*x.get_directoryName(), *y.get_directoryName());
        case ASN1::CGeneralName::dNSName:
            return sameIgnoringAsciiCase(x.get_dNSName(), y.get_dNSName());
        case ASN1::CGeneralName::rfc822Name: {
            std::wstring m = x.get_rfc822Name(), n = y.get_rfc822Name();
            size_t at = m.rfind(L'@');
            return at != std::wstring::npos && at == n.rfind(L'@') &&
                   m.compare(0, at, n, 0, at) == 0 &&
                   sameIgnoringAsciiCase(m.substr(at), n.substr(at));
        }
        default:
            return false;
    }
}

}  // namespace

// Whether a token's tsa field (a GeneralName) names the certificate: a directory name its
// subject, any form one of its subjectAltName entries (RFC 3161 2.4.2).
bool namesCertificate(const Trovane::CBlob& tsa, PCCERT_CONTEXT cert) {
    const CERT_INFO& info = *cert->pCertInfo;
    // A directory name of exactly the subject's bytes names it without being decoded (the
    // comparison below takes equal bytes as the same name).
    ASN1TagInfo named;
    if (rtReadTLV(tsa.pbData(), tsa.cbData(), &named) == 0 &&
        named.tagClass == V_ASN1_CONTEXT_SPECIFIC && named.tag == 4 && named.constructed &&
        !named.indefinite && named.totalLength == tsa.cbData() &&
        named.contentLength == info.Subject.cbData && info.Subject.cbData != 0 &&
        std::memcmp(tsa.pbData() + named.headerLength, info.Subject.pbData, info.Subject.cbData) ==
            0) {
        return true;
    }
    try {
        ASN1::CGeneralName name;
        Trovane::DecodeOnce(tsa, name);  // the same few authorities' names, time and again
        if (name.get_type() == ASN1::CGeneralName::directoryName &&
            sameDirectoryName(*name.get_directoryName(), valueOf(info.Subject))) {
            return true;
        }
    } catch (...) {
        // a form not held here is looked for among the alternative names by its encoding
    }
    PCERT_EXTENSION san = CertFindExtension("2.5.29.17", info.cExtension, info.rgExtension);
    if (san == nullptr) {
        return false;
    }
    ASN1TagInfo outer;
    if (rtReadTLV(san->Value.pbData, san->Value.cbData, &outer) != 0 ||
        outer.tagClass != V_ASN1_UNIVERSAL || outer.tag != V_ASN1_SEQUENCE || !outer.constructed ||
        outer.indefinite) {
        return false;
    }
    const unsigned char* p = san->Value.pbData + outer.headerLength;
    size_t left = outer.contentLength;
    while (left > 0) {
        ASN1TagInfo entry;
        if (rtReadTLV(p, left, &entry) != 0 || entry.totalLength > left) {
            return false;
        }
        if (sameGeneralName(tsa, Trovane::CBlob(p, entry.totalLength))) {
            return true;
        }
        p += entry.totalLength;
        left -= entry.totalLength;
    }
    return false;
}

bool TsaNamesCertificate(const unsigned char* tsa, size_t size, PCCERT_CONTEXT cert) {
    return cert != nullptr && tsa != nullptr && namesCertificate(Trovane::CBlob(tsa, size), cert);
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane

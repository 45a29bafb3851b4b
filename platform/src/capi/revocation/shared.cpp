// Helpers both parts of CertVerifyRevocation use: times, the URLs worth asking, the ASN.1
// runtime, signatures and issuers.
// The shared header first: it orders OpenSSL's headers before the CryptoAPI's.
// clang-format off
#include "capi/revocation/revocation_impl.h"
// clang-format on

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/openssl_init.h"
#include "capi/chain/chain_impl.h"
#include "win32/fail.h"

namespace trv {
namespace revocation {

// ---- times ---------------------------------------------------------------------------------

int64_t seconds_of(const FILETIME& ft) {
    // FILETIME counts 100-nanosecond steps from 1601, so ten million make a second, and
    // 11644473600 is the number of seconds from 1601 to 1970. For example, 116444736000000000
    // steps give 0, the epoch itself, and earlier times come out negative.
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

// CryptoAPI leaves an absent NextUpdate as an all-zero FILETIME. Test for it before converting,
// since seconds_of would turn it into an ordinary time in 1601.
bool zero(const FILETIME& ft) {
    return ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0;
}

std::optional<int64_t> generalized_time(const char* text) {
    // Fourteen digits and the Z make 15 characters; shorter text is refused here, so the fixed
    // offsets read below stay inside the string.
    if (text == nullptr || std::strlen(text) < 15) {
        return std::nullopt;
    }
    for (int i = 0; i < 14; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // Reads n digits from offset at. It does no checking of its own and relies on the loop above
    // having seen digits in all 14 places; in "20240229120000Z", num(4, 2) gives 2.
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            v = v * 10 + (text[at + i] - '0');
        }
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    // The text must end in Z, so local times and numeric offsets are refused. A fraction is
    // dropped: "20240229120000.5Z" gives the same second as "20240229120000Z".
    if (text[std::strlen(text) - 1] != 'Z' || tm.tm_mon > 11 || tm.tm_mday < 1) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC; mktime would shift the result by the host's time zone.
    return static_cast<int64_t>(timegm(&tm));
}

// ---- time-outs -----------------------------------------------------------------------------

const size_t kMaxUrlsPerKind = TRV_MAX_URLS_PER_KIND;

std::vector<std::string> fetchable(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const std::string& url : urls) {
        // The limit counts URLs kept, not URLs looked at, so skipped schemes and repeats do not
        // use up a place. An ldap URL, http A, http A again and http B give A and B.
        if (out.size() == kMaxUrlsPerKind) {
            break;
        }
        const std::string scheme = trv::net::url_scheme(url);
        if ((scheme == "http" || scheme == "https") &&
            std::find(out.begin(), out.end(), url) == out.end()) {
            out.push_back(url);
        }
    }
    return out;
}

// ---- small helpers over the ASN.1 runtime ---------------------------------------------------

bool same_oid(const ASN1OBJID& oid, const char* text) {
    // Text that does not parse as an OID matches nothing.
    ASN1OBJID other{};
    return rtOidFromText(text, &other) == 0 && rtOidEqual(oid, other);
}

Bytes sha1(const BYTE* data, size_t n) {
    // The buffer has room for the largest digest OpenSSL makes and is cut to the length written,
    // 20 octets for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!trv::digest_bytes(trv::sha1_start(), trv::sha1_digest(), data, n, out.data(), &len)) {
        trv::fail(NTE_FAIL);
    }
    out.resize(len);
    return out;
}

// Null, unreadable text and zero all give an empty value, so callers cannot tell them apart.
// Octets 00 01 00 become 01 00.
Bytes magnitude(const char* text) {
    Bytes b;
    if (text == nullptr || rtBigIntStrToOctets(text, &b) != 0) {
        return Bytes();
    }
    size_t i = 0;
    while (i < b.size() && b[i] == 0) {
        ++i;
    }
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// Both values must come without leading zero octets, as magnitude gives them, because the longer
// one is taken as the larger: 01 00 (256) is above FF (255) although its first octet is smaller.
int compare_numbers(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    // Equal lengths: the byte order is the numbers' order. Two CRLs without a number compare
    // here as two empty values, whose data pointers may be null (no memcmp on them).
    return a < b ? -1 : (a == b ? 0 : 1);
}

// A serial stored as 34 12 comes back as 12 34. Every octet is kept, zeros included, unlike in
// magnitude.
Bytes serial_of(const CERT_INFO& info) {
    Bytes b(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    return Bytes(b.rbegin(), b.rend());
}

const CERT_EXTENSION* find(const char* oid, DWORD n, CERT_EXTENSION* ext) {
    return CertFindExtension(oid, n, ext);
}

// A certificate without the extension is unrestricted, but one whose extension does not decode
// allows nothing.
bool key_usage_allows(const CERT_INFO& info, uint32_t bit) {
    const CERT_EXTENSION* ku = find(szOID_KEY_USAGE, info.cExtension, info.rgExtension);
    if (ku == nullptr) {
        return true;
    }
    Ctxt ctxt;
    asn1data::ASN1T_KeyUsage bits{};
    return decode(&ctxt.c, asn1data::KeyUsage_it(), ku->Value.pbData, ku->Value.cbData, bits) &&
           rtBitStrTest(bits, bit);
}

// Here a missing extension means no, the reverse of key_usage_allows, because the purpose has to
// be granted explicitly. Only the exact OID counts; a certificate listing just anyExtendedKeyUsage
// does not match.
bool has_eku(const CERT_INFO& info, const char* oid) {
    const CERT_EXTENSION* eku = find(szOID_ENHANCED_KEY_USAGE, info.cExtension, info.rgExtension);
    if (eku == nullptr) {
        return false;
    }
    Ctxt ctxt;
    asn1data::ASN1T_ExtKeyUsageSyntax list = nullptr;
    if (!decode(&ctxt.c, asn1data::ExtKeyUsageSyntax_it(), eku->Value.pbData, eku->Value.cbData,
                list)) {
        return false;
    }
    for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
        if (same_oid(*rtSeqOfAt<ASN1OBJID>(list, i), oid)) {
            return true;
        }
    }
    return false;
}

// The data is the whole signed encoding, with its algorithm and signature. Only the signature is
// checked against the issuer's key; names, validity and key usage are left to the caller.
bool signed_by(const BYTE* data, DWORD n, PCCERT_CONTEXT issuer) {
    return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, data, n,
                                           &issuer->pCertInfo->SubjectPublicKeyInfo) != FALSE;
}

// Keys that carry their own parameters go straight to signed_by. Otherwise the parameters are
// looked up through one temporary collection and the signature is checked with a completed copy of
// the key.
bool signed_by_inheriting(const BYTE* data, DWORD n, PCCERT_CONTEXT signer,
                          const std::vector<HCERTSTORE>& stores, const std::vector<Cert>& known) {
    if (!trv::chain::dsa_without_parameters(signer)) {
        return signed_by(data, n, signer);
    }
    // The collection only refers to its member stores, so the caller's stores are searched without
    // being copied. The known certificates belong to no single store and are put in a memory store
    // to join it.
    trv::chain::StoreRef sources(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    trv::chain::StoreRef given(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!sources || !given) {
        return false;
    }
    for (const Cert& c : known) {
        CertAddCertificateContextToStore(given.get(), c.get(), CERT_STORE_ADD_ALWAYS, nullptr);
    }
    CertAddStoreToCollection(sources.get(), given.get(), 0, 0);
    for (HCERTSTORE store : stores) {
        CertAddStoreToCollection(sources.get(), store, 0, 0);
    }
    std::vector<BYTE> params = trv::chain::inherited_dsa_parameters(signer, sources.get());
    // Without parameters a DSA signature cannot be checked, so it counts as not verified.
    if (params.empty()) {
        return false;
    }
    // A shallow copy: the new parameters are set on it alone, and the signer's context, which
    // others may share, stays unchanged. The copy points into params, which must live until the
    // check below is done.
    CERT_PUBLIC_KEY_INFO key = signer->pCertInfo->SubjectPublicKeyInfo;
    key.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    key.Algorithm.Parameters.pbData = params.data();
    return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, data, n, &key) != FALSE;
}

// ---- issuers -------------------------------------------------------------------------------

Cert find_issuer(PCCERT_CONTEXT cert, DWORD count, HCERTSTORE* stores) {
    for (DWORD s = 0; s < count && stores != nullptr; ++s) {
        PCCERT_CONTEXT cand = nullptr;
        // Passing the last candidate back continues the search and releases that candidate, so the
        // loop must not free it itself.
        while ((cand = CertFindCertificateInStore(stores[s], kEnc, 0, CERT_FIND_SUBJECT_NAME,
                                                  &cert->pCertInfo->Issuer, cand)) != nullptr) {
            // Several certificates may bear the same name, for instance after a CA changed its
            // key, so the signature decides. A self-signed certificate that is in a store can be
            // found as its own issuer.
            if (signed_by(cert->pbCertEncoded, cert->cbCertEncoded, cand)) {
                return Cert(CertDuplicateCertificateContext(cand));
            }
        }
    }
    return Cert();
}

}  // namespace revocation
}  // namespace trv

// CertVerifyRevocation: CRLs (given stores, then distribution points; full and delta) and the
// platform's own minimal RFC 6960 client. Every CRL and response is checked before it counts.
// OpenSSL's headers and the type library before the CryptoAPI, whose X509_NAME is a macro.
// clang-format off
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include "asn1data/ocsp.h"
#include "capi/revocation.h"
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/guarded.h"
#include "base/openssl_init.h"
#include "base/ossl_ptr.h"
#include "capi/name/dn_compare.h"
#include "capi/net.h"
#include "capi/revocation/ocsp.h"
#include "capi/revocation/urls.h"
#include "net/http.h"
#include "win32/fail.h"

namespace {

using Bytes = std::vector<unsigned char>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Clocks of issuers and of this host may differ a little.
const int64_t kSkew = 300;

struct CrlFree {
    void operator()(PCCRL_CONTEXT p) const { CertFreeCRLContext(p); }
};
using Crl = std::unique_ptr<const CRL_CONTEXT, CrlFree>;
struct CertFree {
    void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

enum class State { good, revoked, unknown };

struct Verdict {
    State state = State::good;
    DWORD reason = CRL_REASON_UNSPECIFIED;
    PCCRL_CONTEXT base = nullptr;  // borrowed from the candidates
    PCCRL_CONTEXT delta = nullptr;
    PCRL_ENTRY entry = nullptr;
    bool delta_entry = false;
};

// ---- times ---------------------------------------------------------------------------------

int64_t seconds_of(const FILETIME& ft) {
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

bool zero(const FILETIME& ft) {
    return ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0;
}

// "YYYYMMDDHHMMSS[.f]Z" -> seconds since the epoch.
std::optional<int64_t> generalized_time(const char* text) {
    if (text == nullptr || std::strlen(text) < 15) {
        return std::nullopt;
    }
    for (int i = 0; i < 14; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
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
    if (text[std::strlen(text) - 1] != 'Z' || tm.tm_mon > 11 || tm.tm_mday < 1) {
        return std::nullopt;
    }
    return static_cast<int64_t>(timegm(&tm));
}

// ---- time-outs -----------------------------------------------------------------------------

// The time of one call's URL retrievals: one span, the retrieval time-out, that every retrieval
// of the call shares (so CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG asks for what is always
// done). The URLs come from certificates that anyone may hand in: a span per retrieval would let
// each of them hold the caller for another time-out. Once the span is spent no retrieval is
// started; the URL cache still answers.
class Budget {
public:
    explicit Budget(DWORD timeout_ms)
        : m_deadline(std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(
                         timeout_ms != 0 ? timeout_ms : trv::net::configured_timeout_ms())) {}

    // The time-out for the next retrieval: what is left of the span; nothing when spent.
    std::optional<DWORD> next() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        m_deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return std::nullopt;
        }
        return static_cast<DWORD>(left);
    }

private:
    std::chrono::steady_clock::time_point m_deadline;
};

// At most this many URLs of one kind (distribution points, delta CRL points, OCSP responders)
// are asked for one certificate; real certificates name one or two.
const size_t kMaxUrlsPerKind = 4;

// The URLs worth asking, in order: http and https only (nothing else can be retrieved), each
// once, at most kMaxUrlsPerKind of them.
std::vector<std::string> fetchable(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const std::string& url : urls) {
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

// What one call judges by: the time asked for and the present, the time-out of its retrievals,
// the CRLs of its stores and the stores where the issuers of indirect CRLs may be found.
struct Scope {
    int64_t time = 0;
    int64_t now = 0;
    const Budget* budget = nullptr;
    bool cache_only = false;
    std::vector<HCERTSTORE> stores;
    std::vector<Crl> given;
    // The issuer of the certificate being judged and the certificates above it, up to its
    // anchor: signers of CRLs (a CA's other keys, indirect CRL issuers) must chain to one of them.
    // Found in the stores on first use unless the caller gave the chain.
    mutable std::vector<Cert> path;
    mutable bool path_known = false;
};

// ---- small helpers over the ASN.1 runtime ---------------------------------------------------

struct Ctxt {
    ASN1CTXT c;
    Ctxt() {
        if (rtInitContext(&c) != 0) {
            throw std::bad_alloc();
        }
    }
};

template <class T>
bool decode(ASN1CTXT* ctxt, const ASN1_ITEM* item, const BYTE* data, size_t n, T& out) {
    return asn1rt::decodeItemBytes(ctxt, item, data, n, &out) >= 0;
}

bool same_oid(const ASN1OBJID& oid, const char* text) {
    ASN1OBJID other{};
    return rtOidFromText(text, &other) == 0 && rtOidEqual(oid, other);
}

Bytes sha1(const BYTE* data, size_t n) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data, n, out.data(), &len, EVP_sha1(), nullptr) != 1) {
        trv::fail(NTE_FAIL);
    }
    out.resize(len);
    return out;
}

// The magnitude of a big-integer text without leading zero octets, for comparisons.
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

int compare_numbers(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    // Equal lengths: the byte order is the numbers' order. Two CRLs without a number compare
    // here as two empty values, whose data pointers may be null (no memcmp on them).
    return a < b ? -1 : (a == b ? 0 : 1);
}

// The big-endian serial of a certificate (CERT_INFO keeps it little-endian).
Bytes serial_of(const CERT_INFO& info) {
    Bytes b(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    return Bytes(b.rbegin(), b.rend());
}

const CERT_EXTENSION* find(const char* oid, DWORD n, CERT_EXTENSION* ext) {
    return CertFindExtension(oid, n, ext);
}

// True when the certificate's key usage, if it has one, allows the bit.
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

bool signed_by(const BYTE* data, DWORD n, PCCERT_CONTEXT issuer) {
    return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, data, n,
                                           &issuer->pCertInfo->SubjectPublicKeyInfo) != FALSE;
}

// ---- CRLs ----------------------------------------------------------------------------------

const char* const kKnownCrlExtensions[] = {szOID_CRL_NUMBER, szOID_DELTA_CRL_INDICATOR,
                                           szOID_ISSUING_DIST_POINT,
                                           szOID_AUTHORITY_KEY_IDENTIFIER2, szOID_FRESHEST_CRL};

// Entry extensions the check knows: reasonCode, holdInstructionCode, invalidityDate,
// certificateIssuer.
const char* const kKnownEntryExtensions[] = {"2.5.29.21", "2.5.29.23", "2.5.29.24", "2.5.29.29"};

bool known_oid(const char* oid, const char* const* begin, const char* const* end) {
    return oid != nullptr &&
           std::any_of(begin, end, [&](const char* k) { return std::strcmp(k, oid) == 0; });
}

// Whether the CRL or one of its entries has a critical extension the check does not know: such
// a CRL may not be used for any certificate (RFC 5280 5.2, 5.3).
bool unknown_critical_extension(const CRL_INFO& info) {
    for (DWORD i = 0; i < info.cExtension; ++i) {
        if (info.rgExtension[i].fCritical &&
            !known_oid(info.rgExtension[i].pszObjId, std::begin(kKnownCrlExtensions),
                       std::end(kKnownCrlExtensions))) {
            return true;
        }
    }
    for (DWORD e = 0; e < info.cCRLEntry; ++e) {
        const CRL_ENTRY& entry = info.rgCRLEntry[e];
        for (DWORD i = 0; i < entry.cExtension; ++i) {
            if (entry.rgExtension[i].fCritical &&
                !known_oid(entry.rgExtension[i].pszObjId, std::begin(kKnownEntryExtensions),
                           std::end(kKnownEntryExtensions))) {
                return true;
            }
        }
    }
    return false;
}

// The revocation reasons a CRL speaks for (its distribution point's onlySomeReasons), as the
// bits 1 << ReasonFlags bit; every reason when it names none, none when it cannot be read.
const uint32_t kAllReasons = 0x1FE;  // keyCompromise (1) .. aACompromise (8)

uint32_t crl_reasons(const CRL_INFO& info) {
    const CERT_EXTENSION* ext = find(szOID_ISSUING_DIST_POINT, info.cExtension, info.rgExtension);
    if (ext == nullptr) {
        return kAllReasons;
    }
    Ctxt ctxt;
    asn1data::ASN1T_IssuingDistributionPoint idp{};
    if (!decode(&ctxt.c, asn1data::IssuingDistributionPoint_it(), ext->Value.pbData,
                ext->Value.cbData, idp)) {
        return 0;
    }
    if (idp.onlySomeReasons == nullptr) {
        return kAllReasons;
    }
    uint32_t reasons = 0;
    for (uint32_t bit = 1; bit <= 8; ++bit) {
        if (rtBitStrTest(*idp.onlySomeReasons, bit)) {
            reasons |= 1u << bit;
        }
    }
    return reasons;
}

Bytes crl_number(const CRL_INFO& info, const char* oid) {
    const CERT_EXTENSION* ext = find(oid, info.cExtension, info.rgExtension);
    if (ext == nullptr) {
        return Bytes();
    }
    Ctxt ctxt;
    asn1data::ASN1T_CRLNumber number = nullptr;
    if (!decode(&ctxt.c, asn1data::CRLNumber_it(), ext->Value.pbData, ext->Value.cbData, number)) {
        return Bytes();
    }
    Bytes m = magnitude(number);
    if (m.empty()) {
        m.push_back(0);  // number 0
    }
    return m;
}

bool delegate_not_revoked(PCCERT_CONTEXT delegate, PCCERT_CONTEXT issuer, const Scope& scope);

bool time_valid(const CERT_INFO& info, int64_t time) {
    return seconds_of(info.NotBefore) <= time + kSkew && seconds_of(info.NotAfter) >= time - kSkew;
}

Cert find_issuer(PCCERT_CONTEXT cert, DWORD count, HCERTSTORE* stores);

bool same_cert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

bool self_signed(PCCERT_CONTEXT c) {
    return trv::capi::same_dn(c->pCertInfo->Subject, c->pCertInfo->Issuer) &&
           signed_by(c->pbCertEncoded, c->cbCertEncoded, c);
}

// The path above the issuer: given, or each certificate's issuer from the stores in turn.
const std::vector<Cert>& path_of(PCCERT_CONTEXT issuer, const Scope& scope) {
    const size_t kMaxPath = 16;
    if (!scope.path_known) {
        scope.path_known = true;
        scope.path.clear();
        scope.path.emplace_back(CertDuplicateCertificateContext(issuer));
        std::vector<HCERTSTORE> stores = scope.stores;
        while (scope.path.size() < kMaxPath && !self_signed(scope.path.back().get())) {
            Cert next = find_issuer(scope.path.back().get(), static_cast<DWORD>(stores.size()),
                                    stores.data());
            if (!next || std::any_of(scope.path.begin(), scope.path.end(), [&](const Cert& c) {
                    return same_cert(c.get(), next.get());
                })) {
                break;
            }
            scope.path.push_back(std::move(next));
        }
    }
    return scope.path;
}

// Whether a CA certificate may have issued others: a CA by its basic constraints, its key
// allowed to sign certificates.
bool may_certify(const CERT_INFO& c) {
    const CERT_EXTENSION* bc = find(szOID_BASIC_CONSTRAINTS2, c.cExtension, c.rgExtension);
    if (bc == nullptr) {
        return false;
    }
    Ctxt ctxt;
    asn1data::ASN1T_BasicConstraints value{};
    return decode(&ctxt.c, asn1data::BasicConstraints_it(), bc->Value.pbData, bc->Value.cbData,
                  value) &&
           value.cA && key_usage_allows(c, asn1data::KeyUsage_keyCertSign);
}

// Whether the certificate of a CRL signer chains to the path of the certificate being judged
// (RFC 5280 6.3.3 (f): the same trust anchor): it is one of the path's certificates, or was
// issued by one (or by a CA that is, a few links up), and no link off the path is revoked.
bool anchored(PCCERT_CONTEXT cand, const Scope& scope, const std::vector<Cert>& path, int depth) {
    const CERT_INFO& c = *cand->pCertInfo;
    for (const Cert& p : path) {
        if (same_cert(p.get(), cand)) {
            return true;
        }
    }
    for (const Cert& p : path) {
        if (trv::capi::same_dn(p->pCertInfo->Subject, c.Issuer) &&
            signed_by(cand->pbCertEncoded, cand->cbCertEncoded, p.get())) {
            return delegate_not_revoked(cand, p.get(), scope);
        }
    }
    const int kMaxDepth = 3;
    if (depth >= kMaxDepth) {
        return false;
    }
    for (HCERTSTORE store : scope.stores) {
        PCCERT_CONTEXT parent = nullptr;
        while ((parent = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_SUBJECT_NAME,
                                                    &c.Issuer, parent)) != nullptr) {
            if (!same_cert(parent, cand) && may_certify(*parent->pCertInfo) &&
                time_valid(*parent->pCertInfo, scope.time) &&
                signed_by(cand->pbCertEncoded, cand->cbCertEncoded, parent) &&
                anchored(parent, scope, path, depth + 1) &&
                delegate_not_revoked(cand, parent, scope)) {
                CertFreeCertificateContext(parent);
                return true;
            }
        }
    }
    return false;
}

// The certificate whose key signed a CRL that is not signed by the issuer's own key: one of the
// CRL issuer's name, allowed to sign CRLs, valid at the time asked for and anchored in the path.
// That is a CA's other key in a key rollover (certified by the old key or by the new), its
// separate CRL key (self-issued or certified from above), or the issuer of an indirect CRL.
Cert crl_signer(PCCRL_CONTEXT crl, PCCERT_CONTEXT issuer, const Scope& scope) {
    const CRL_INFO& info = *crl->pCrlInfo;
    const std::vector<Cert>& path = path_of(issuer, scope);
    auto fits = [&](PCCERT_CONTEXT cand) {
        const CERT_INFO& c = *cand->pCertInfo;
        return trv::capi::same_dn(c.Subject, info.Issuer) && time_valid(c, scope.time) &&
               key_usage_allows(c, asn1data::KeyUsage_cRLSign) &&
               signed_by(crl->pbCrlEncoded, crl->cbCrlEncoded, cand) &&
               anchored(cand, scope, path, 0);
    };
    for (const Cert& p : path) {
        if (fits(p.get())) {
            return Cert(CertDuplicateCertificateContext(p.get()));
        }
    }
    for (HCERTSTORE store : scope.stores) {
        PCCERT_CONTEXT cand = nullptr;
        while ((cand = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_SUBJECT_NAME,
                                                  &info.Issuer, cand)) != nullptr) {
            if (fits(cand)) {
                return Cert(cand);  // the find's reference
            }
        }
    }
    return Cert();
}

bool has_indirect_flag(const CRL_INFO& info) {
    const CERT_EXTENSION* ext = find(szOID_ISSUING_DIST_POINT, info.cExtension, info.rgExtension);
    if (ext == nullptr) {
        return false;
    }
    Ctxt ctxt;
    asn1data::ASN1T_IssuingDistributionPoint idp{};
    return decode(&ctxt.c, asn1data::IssuingDistributionPoint_it(), ext->Value.pbData,
                  ext->Value.cbData, idp) &&
           idp.indirectCRL;
}

// The key a CRL may be relied on by, when it is: in scope for the certificate, no critical
// extension the check does not know (of its own or of an entry), current at the time asked
// for, and signed by the issuer or (with delegates) by a CRL signer anchored in the path. While
// a delegate is judged, only the issuer's own key counts, and an indirect CRL signed by the
// delegate itself for the certificates its issuer named it for (no endless regress).
std::optional<Bytes> usable_crl(PCCRL_CONTEXT crl, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                const Scope& scope, bool delegates) {
    const int64_t time = scope.time;
    const int64_t now = scope.now;
    const CRL_INFO& info = *crl->pCrlInfo;
    if (unknown_critical_extension(info)) {
        return std::nullopt;
    }
    if (seconds_of(info.ThisUpdate) > now + kSkew ||
        (!zero(info.NextUpdate) && seconds_of(info.NextUpdate) < std::min(time, now)) ||
        !CertIsValidCRLForCertificate(cert, crl, 0, nullptr)) {
        return std::nullopt;
    }
    auto key_of = [](PCCERT_CONTEXT c) {
        const CRYPT_BIT_BLOB& k = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        return Bytes(k.pbData, k.pbData + k.cbData);
    };
    const CERT_INFO& is = *issuer->pCertInfo;
    if (trv::capi::same_dn(info.Issuer, is.Subject) &&
        key_usage_allows(is, asn1data::KeyUsage_cRLSign) &&
        signed_by(crl->pbCrlEncoded, crl->cbCrlEncoded, issuer)) {
        return key_of(issuer);
    }
    if (!delegates) {
        const CERT_INFO& c = *cert->pCertInfo;
        if (has_indirect_flag(info) && !trv::capi::same_dn(info.Issuer, c.Issuer) &&
            trv::capi::same_dn(info.Issuer, c.Subject) &&
            key_usage_allows(c, asn1data::KeyUsage_cRLSign) &&
            signed_by(crl->pbCrlEncoded, crl->cbCrlEncoded, cert)) {
            return key_of(cert);
        }
        return std::nullopt;
    }
    Cert signer = crl_signer(crl, issuer, scope);
    if (!signer) {
        return std::nullopt;
    }
    return key_of(signer.get());
}

DWORD entry_reason(const CRL_ENTRY& entry) {
    const CERT_EXTENSION* ext = find("2.5.29.21", entry.cExtension, entry.rgExtension);
    if (ext == nullptr) {
        return CRL_REASON_UNSPECIFIED;
    }
    Ctxt ctxt;
    asn1data::ASN1T_CRLReason reason = 0;
    return decode(&ctxt.c, asn1data::CRLReason_it(), ext->Value.pbData, ext->Value.cbData, reason)
               ? reason
               : CRL_REASON_UNSPECIFIED;
}

// The scope a CRL speaks for beside its issuer: its issuing distribution point, and the key that
// signed it. Within one scope the newest CRL holds; across scopes an entry in any revokes
// (RFC 5280 6.3.3), so a CRL of one key does not hide an entry in the CRL of another.
Bytes scope_key(const CRL_INFO& info, const Bytes& signer) {
    Bytes key;
    if (const CERT_EXTENSION* idp =
            find(szOID_ISSUING_DIST_POINT, info.cExtension, info.rgExtension)) {
        key.assign(idp->Value.pbData, idp->Value.pbData + idp->Value.cbData);
    }
    key.push_back(0);
    key.insert(key.end(), signer.begin(), signer.end());
    return key;
}

// The entry of the certificate in a base CRL and the delta on it: revoked when dated by the time
// asked for (a delta entry "removeFromCRL" lifts a hold); nothing when the CRL cannot be read.
std::optional<Verdict> apply(PCCERT_CONTEXT cert, PCCRL_CONTEXT base, PCCRL_CONTEXT delta,
                             int64_t time) {
    Verdict v;
    v.base = base;
    v.delta = delta;
    PCRL_ENTRY entry = nullptr;
    if (delta != nullptr && CertFindCertificateInCRL(cert, delta, 0, nullptr, &entry) &&
        entry != nullptr) {
        v.delta_entry = true;
    } else if (!CertFindCertificateInCRL(cert, base, 0, nullptr, &entry)) {
        return std::nullopt;
    }
    if (entry == nullptr) {
        return v;
    }
    v.entry = entry;
    v.reason = entry_reason(*entry);
    if (v.reason != CRL_REASON_REMOVE_FROM_CRL && seconds_of(entry->RevocationDate) <= time) {
        v.state = State::revoked;
    }
    return v;
}

// The verdict of the usable CRLs: in each scope the newest base CRL for every reason and the
// newest delta CRL on it; a revocation in any scope decides. CRLs of delegated signers count
// unless the certificate is itself a delegate being judged.
std::optional<Verdict> crl_verdict(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                   const std::vector<Crl>& crls, const Scope& scope,
                                   bool delegates = true) {
    const int64_t time = scope.time;
    struct Base {
        PCCRL_CONTEXT crl;
        Bytes scope;
        Bytes number;
    };
    std::vector<Base> bases;             // the newest of each scope, in the order first seen
    std::vector<PCCRL_CONTEXT> partial;  // usable base CRLs for some reasons only
    uint32_t partial_reasons = 0;
    for (const Crl& crl : crls) {
        const CRL_INFO& info = *crl->pCrlInfo;
        if (find(szOID_DELTA_CRL_INDICATOR, info.cExtension, info.rgExtension) != nullptr) {
            continue;
        }
        std::optional<Bytes> signer = usable_crl(crl.get(), cert, issuer, scope, delegates);
        if (!signer) {
            continue;
        }
        const uint32_t reasons = crl_reasons(info);
        if (reasons != kAllReasons) {
            partial.push_back(crl.get());
            partial_reasons |= reasons;
            continue;
        }
        Bytes key = scope_key(info, *signer);
        Bytes number = crl_number(info, szOID_CRL_NUMBER);
        auto same = std::find_if(bases.begin(), bases.end(),
                                 [&](const Base& b) { return b.scope == key; });
        if (same == bases.end()) {
            bases.push_back(Base{crl.get(), key, number});
        } else if (compare_numbers(number, same->number) > 0 ||
                   (number == same->number &&
                    CSP_CompareFileTime(&info.ThisUpdate, &same->crl->pCrlInfo->ThisUpdate) >
                        0)) {
            same->crl = crl.get();
            same->number = number;
        }
    }
    // An entry in a CRL for some reasons revokes the certificate; without one, those CRLs tell
    // the status only when together they speak for every reason (RFC 5280 6.3.3).
    for (PCCRL_CONTEXT crl : partial) {
        PCRL_ENTRY entry = nullptr;
        if (CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry) && entry != nullptr &&
            entry_reason(*entry) != CRL_REASON_REMOVE_FROM_CRL &&
            seconds_of(entry->RevocationDate) <= time) {
            Verdict v;
            v.base = crl;
            v.entry = entry;
            v.reason = entry_reason(*entry);
            v.state = State::revoked;
            return v;
        }
    }
    if (bases.empty()) {
        if (partial.empty() || partial_reasons != kAllReasons) {
            return std::nullopt;
        }
        Verdict v;
        v.base = partial.front();
        return v;
    }
    std::optional<Verdict> first;
    for (const Base& base : bases) {
        PCCRL_CONTEXT delta = nullptr;
        Bytes delta_number;
        for (const Crl& crl : crls) {
            const CRL_INFO& info = *crl->pCrlInfo;
            Bytes on = crl_number(info, szOID_DELTA_CRL_INDICATOR);
            Bytes number = crl_number(info, szOID_CRL_NUMBER);
            // A delta of the same scope applies to a base at least as new as the one it builds
            // on, and must be newer.
            if (on.empty() || number.empty() || base.number.empty() ||
                compare_numbers(on, base.number) > 0 || compare_numbers(number, base.number) <= 0 ||
                (delta != nullptr && compare_numbers(number, delta_number) <= 0)) {
                continue;
            }
            std::optional<Bytes> signer = usable_crl(crl.get(), cert, issuer, scope, delegates);
            if (!signer || scope_key(info, *signer) != base.scope) {
                continue;
            }
            delta = crl.get();
            delta_number = number;
        }
        std::optional<Verdict> v = apply(cert, base.crl, delta, time);
        if (v && v->state == State::revoked) {
            return v;
        }
        if (!first) {
            first = v;
        }
    }
    return first;
}

void collect_crls(HCERTSTORE store, std::vector<Crl>& out) {
    if (store == nullptr) {
        return;
    }
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(store, nullptr); c != nullptr;
         c = CertEnumCRLsInStore(store, c)) {
        out.emplace_back(CertDuplicateCRLContext(c));
        if (!out.back()) {
            out.pop_back();
        }
    }
}

void download_crls(const std::vector<std::string>& urls, const Budget& budget, bool cache_only,
                   std::vector<Crl>& out) {
    for (const std::string& url : fetchable(urls)) {
        std::wstring w(url.begin(), url.end());
        void* crl = nullptr;
        // A spent time-out still lets the URL cache answer.
        std::optional<DWORD> timeout = budget.next();
        const DWORD flags = cache_only || !timeout ? CRYPT_CACHE_ONLY_RETRIEVAL : 0;
        if (CryptRetrieveObjectByUrlW(w.c_str(), CONTEXT_OID_CRL, flags, timeout.value_or(0), &crl,
                                      nullptr, nullptr, nullptr, nullptr)) {
            out.emplace_back(static_cast<PCCRL_CONTEXT>(crl));
        }
    }
}

// Whether a certificate the issuer delegated to (an OCSP responder, the issuer of an indirect
// CRL) was not revoked at the time asked for, by the issuer's own CRLs (those given, then the
// delegate's distribution points). OCSP is not asked about its own responder.
bool delegate_not_revoked(PCCERT_CONTEXT delegate, PCCERT_CONTEXT issuer, const Scope& scope) {
    std::vector<Crl> crls;
    for (const Crl& c : scope.given) {
        crls.emplace_back(CertDuplicateCRLContext(c.get()));
    }
    download_crls(trv::revocation::certificate_urls(*delegate->pCertInfo,
                                                    trv::revocation::UrlKind::crl_dist_point),
                  *scope.budget, scope.cache_only, crls);
    std::optional<Verdict> v = crl_verdict(delegate, issuer, crls, scope, false);
    return v && v->state == State::good;
}

// ---- OCSP ----------------------------------------------------------------------------------

const char kOcspNonce[] = "1.3.6.1.5.5.7.48.1.2";
const char kOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";
const char kOcspSigning[] = "1.3.6.1.5.5.7.3.9";
const char kSha1[] = "1.3.14.3.2.26";
const char kOcspNoCheck[] = "1.3.6.1.5.5.7.48.1.5";

// Decides whether a delegated responder (without ocsp-nocheck) is not revoked.
using ResponderCheck = std::function<bool(PCCERT_CONTEXT)>;

struct CertId {
    Bytes name_hash;
    Bytes key_hash;
    Bytes serial;
};

CertId cert_id(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) {
    const CERT_INFO& is = *issuer->pCertInfo;
    return CertId{
        sha1(is.Subject.pbData, is.Subject.cbData),
        sha1(is.SubjectPublicKeyInfo.PublicKey.pbData, is.SubjectPublicKeyInfo.PublicKey.cbData),
        serial_of(*cert->pCertInfo)};
}

Bytes ocsp_request(const CertId& id, const Bytes& nonce) {
    using namespace asn1data;
    ASN1BEREncodeBuffer buffer;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    ASN1T_OCSPRequest request{};
    auto* one = rtSeqOfAppendNew<ASN1T_Request>(ctxt, &request.tbsRequest.requestList);
    auto* cid = rtNew<ASN1T_CertID>(ctxt);
    auto* ext = rtSeqOfAppendNew<ASN1T_Extension>(ctxt, &request.tbsRequest.requestExtensions);
    if (one == nullptr || cid == nullptr || ext == nullptr) {
        throw std::bad_alloc();
    }
    one->reqCert.t = T_ReqCert_certID;
    one->reqCert.u.certID = cid;
    Bytes value{0x04, static_cast<unsigned char>(nonce.size())};
    value.insert(value.end(), nonce.begin(), nonce.end());
    if (rtOidFromText(kSha1, &cid->hashAlgorithm.algorithm) != 0 ||
        rtSetOctStr(ctxt, &cid->issuerNameHash, id.name_hash.data(), id.name_hash.size()) != 0 ||
        rtSetOctStr(ctxt, &cid->issuerKeyHash, id.key_hash.data(), id.key_hash.size()) != 0 ||
        (cid->serialNumber = rtOctetsToBigIntStr(ctxt, id.serial.data(), id.serial.size())) ==
            nullptr ||
        rtOidFromText(kOcspNonce, &ext->extnID) != 0 ||
        rtSetOctStr(ctxt, &ext->extnValue, value.data(), value.size()) != 0) {
        trv::fail(CRYPT_E_ASN1_INTERNAL);
    }
    int len = ASN1C_OCSPRequest(buffer, request).encode();
    if (len < 0) {
        trv::fail(rtErrToHResult(len));
    }
    return Bytes(buffer.getMsgPtr(), buffer.getMsgPtr() + len);
}

// The tbsResponseData of a BasicOCSPResponse, byte for byte as received.
Bytes tbs_part(const BYTE* basic, size_t n) {
    ASN1TagInfo outer{};
    ASN1TagInfo tbs{};
    if (rtReadTLV(basic, n, &outer) != 0 || outer.indefinite || outer.headerLength >= n ||
        rtReadTLV(basic + outer.headerLength, n - outer.headerLength, &tbs) != 0) {
        return Bytes();
    }
    return Bytes(basic + outer.headerLength, basic + outer.headerLength + tbs.totalLength);
}

// Verifies a signature over data with the certificate's key; the algorithm is named by the
// signature algorithm's OID (RSA with a digest, GOST R 34.10 with GOST R 34.11, ...).
bool verify_signature(const Bytes& data, const ASN1OBJID& algorithm, const ASN1TDynBitStr& sig,
                      PCCERT_CONTEXT signer) {
    trv::openssl_init();
    char oid[128];
    int sig_nid = rtOidToText(&algorithm, oid, sizeof(oid)) > 0 ? OBJ_txt2nid(oid) : NID_undef;
    int md_nid = NID_undef;
    int pk_nid = NID_undef;
    if (sig_nid == NID_undef || !OBJ_find_sigid_algs(sig_nid, &md_nid, &pk_nid) ||
        sig.numbits % 8 != 0) {
        return false;
    }
    const EVP_MD* md = EVP_get_digestbynid(md_nid);
    const unsigned char* p = signer->pbCertEncoded;
    std::unique_ptr<X509, trv::ossl_deleter<X509_free>> x509(
        d2i_X509(nullptr, &p, signer->cbCertEncoded));
    EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    std::unique_ptr<EVP_MD_CTX, trv::ossl_deleter<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    bool ok = md != nullptr && key != nullptr && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), sig.data, sig.numbits / 8, data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool same_bytes(const ASN1TDynOctStr& a, const Bytes& b) {
    return a.numocts == b.size() && std::memcmp(a.data, b.data(), b.size()) == 0;
}

// Whether the candidate may sign for the issuer's certificates: the issuer itself, or a
// certificate the issuer signed for id-kp-OCSPSigning, valid when the response was produced.
CERT_NAME_BLOB* name_of(const CERT_NAME_BLOB& n) {
    return const_cast<CERT_NAME_BLOB*>(&n);
}

// The issuer itself (its name and key), in whatever certificate.
bool is_issuer(PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer) {
    const CERT_INFO& s = *signer->pCertInfo;
    const CERT_INFO& is = *issuer->pCertInfo;
    return CertCompareCertificateName(X509_ASN_ENCODING, name_of(s.Subject), name_of(is.Subject)) &&
           CertComparePublicKeyInfo(X509_ASN_ENCODING,
                                    const_cast<CERT_PUBLIC_KEY_INFO*>(&s.SubjectPublicKeyInfo),
                                    const_cast<CERT_PUBLIC_KEY_INFO*>(&is.SubjectPublicKeyInfo));
}

bool authorised(PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer, int64_t produced) {
    const CERT_INFO& s = *signer->pCertInfo;
    const CERT_INFO& is = *issuer->pCertInfo;
    if (is_issuer(signer, issuer)) {
        return true;
    }
    return CertCompareCertificateName(X509_ASN_ENCODING, name_of(s.Issuer), name_of(is.Subject)) &&
           signed_by(signer->pbCertEncoded, signer->cbCertEncoded, issuer) &&
           has_eku(s, kOcspSigning) && seconds_of(s.NotBefore) <= produced + kSkew &&
           seconds_of(s.NotAfter) >= produced - kSkew;
}

bool responder_matches(const asn1data::ASN1T_ResponderID& rid, PCCERT_CONTEXT cand) {
    const CERT_INFO& c = *cand->pCertInfo;
    if (rid.t == asn1data::T_ResponderID_byKey && rid.u.byKey != nullptr) {
        return same_bytes(*rid.u.byKey, sha1(c.SubjectPublicKeyInfo.PublicKey.pbData,
                                             c.SubjectPublicKeyInfo.PublicKey.cbData));
    }
    if (rid.t == asn1data::T_ResponderID_byName && rid.u.byName != nullptr) {
        Bytes name;
        if (asn1rt::encodeToVector(asn1data::Name_it(), rid.u.byName, &name) < 0) {
            return false;
        }
        CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
        return CertCompareCertificateName(X509_ASN_ENCODING, &blob,
                                          const_cast<CERT_NAME_BLOB*>(&c.Subject)) != FALSE;
    }
    return false;
}

// The verdict of an OCSP response for the certificate; nothing when the response cannot be
// relied on (not successful, not signed by an authorised responder, wrong nonce, not current,
// no answer about the certificate).
std::optional<Verdict> ocsp_verdict(const Bytes& body, const CertId& id, const Bytes& nonce,
                                    const ResponderCheck& responder_ok, PCCERT_CONTEXT issuer,
                                    int64_t time, int64_t now) {
    using namespace asn1data;
    ASN1BERDecodeBuffer buffer(body.data(), body.size());
    ASN1T_OCSPResponse response{};
    if (ASN1C_OCSPResponse(buffer, response).decode() < 0 ||
        response.responseStatus != OCSPResponseStatus_successful ||
        response.responseBytes == nullptr ||
        !same_oid(response.responseBytes->responseType, kOcspBasic)) {
        return std::nullopt;
    }
    const ASN1TDynOctStr& raw = response.responseBytes->response;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    ASN1T_BasicOCSPResponse basic{};
    if (!decode(ctxt, BasicOCSPResponse_it(), raw.data, raw.numocts, basic)) {
        return std::nullopt;
    }
    const ASN1T_ResponseData& data = basic.tbsResponseData;
    std::optional<int64_t> produced = generalized_time(data.producedAt);
    Bytes tbs = tbs_part(raw.data, raw.numocts);
    if (!produced || tbs.empty()) {
        return std::nullopt;
    }
    // The signer: the issuer, or a certificate the response carries.
    std::vector<Cert> candidates;
    candidates.emplace_back(CertDuplicateCertificateContext(issuer));
    for (size_t i = 0; i < rtSeqOfCount(basic.certs); ++i) {
        Bytes der;
        if (asn1rt::encodeToVector(Certificate_it(), rtSeqOfAt<ASN1T_Certificate>(basic.certs, i),
                                   &der) >= 0) {
            candidates.emplace_back(
                CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
        }
    }
    bool verified = false;
    for (const Cert& cand : candidates) {
        if (cand && responder_matches(data.responderID, cand.get()) &&
            authorised(cand.get(), issuer, *produced) &&
            verify_signature(tbs, basic.signatureAlgorithm.algorithm, basic.signature,
                             cand.get())) {
            const CERT_INFO& info = *cand->pCertInfo;
            if (!is_issuer(cand.get(), issuer) &&
                CertFindExtension(kOcspNoCheck, info.cExtension, info.rgExtension) == nullptr &&
                !responder_ok(cand.get())) {
                continue;
            }
            verified = true;
            break;
        }
    }
    if (!verified) {
        return std::nullopt;
    }
    // A nonce, when the responder sent one, must be ours.
    for (size_t i = 0; i < rtSeqOfCount(data.responseExtensions); ++i) {
        auto* ext = rtSeqOfAt<ASN1T_Extension>(data.responseExtensions, i);
        if (same_oid(ext->extnID, kOcspNonce)) {
            Bytes want{0x04, static_cast<unsigned char>(nonce.size())};
            want.insert(want.end(), nonce.begin(), nonce.end());
            if (!same_bytes(ext->extnValue, want)) {
                return std::nullopt;
            }
        } else if (ext->critical) {
            return std::nullopt;
        }
    }
    for (size_t i = 0; i < rtSeqOfCount(data.responses); ++i) {
        auto* single = rtSeqOfAt<ASN1T_SingleResponse>(data.responses, i);
        const ASN1T_CertID* cid =
            single->certID.t == T_ReqCert_certID ? single->certID.u.certID : nullptr;
        if (cid == nullptr || !same_oid(cid->hashAlgorithm.algorithm, kSha1) ||
            !same_bytes(cid->issuerNameHash, id.name_hash) ||
            !same_bytes(cid->issuerKeyHash, id.key_hash) ||
            magnitude(cid->serialNumber) !=
                magnitude(rtOctetsToBigIntStr(ctxt, id.serial.data(), id.serial.size()))) {
            continue;
        }
        for (size_t e = 0; e < rtSeqOfCount(single->singleExtensions); ++e) {
            if (rtSeqOfAt<ASN1T_Extension>(single->singleExtensions, e)->critical) {
                return std::nullopt;  // a condition on the answer this client cannot judge
            }
        }
        std::optional<int64_t> this_update = generalized_time(single->thisUpdate);
        std::optional<int64_t> next_update = generalized_time(single->nextUpdate);
        // Current: issued by now, and either still before its nextUpdate or (without one)
        // produced within the skew of now.
        if (!this_update || *this_update > now + kSkew ||
            (single->nextUpdate != nullptr && !next_update) ||
            (next_update ? *next_update < std::min(time, now) - kSkew
                         : *this_update < now - kSkew)) {
            return std::nullopt;
        }
        Verdict v;
        if (single->certStatus.t == T_CertStatus_unknown) {
            v.state = State::unknown;
        } else if (single->certStatus.t == T_CertStatus_revoked &&
                   single->certStatus.u.revoked != nullptr) {
            const ASN1T_RevokedInfo& info = *single->certStatus.u.revoked;
            std::optional<int64_t> at = generalized_time(info.revocationTime);
            if (!at) {
                return std::nullopt;
            }
            v.reason =
                info.revocationReason != nullptr ? *info.revocationReason : CRL_REASON_UNSPECIFIED;
            if (*at <= time) {
                v.state = State::revoked;
            }
        }
        return v;
    }
    return std::nullopt;
}

std::optional<Verdict> ask_ocsp(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const Budget& budget,
                                const ResponderCheck& responder_ok, int64_t time, int64_t now) {
    std::vector<std::string> urls = fetchable(
        trv::revocation::certificate_urls(*cert->pCertInfo, trv::revocation::UrlKind::ocsp));
    if (urls.empty()) {
        return std::nullopt;
    }
    CertId id = cert_id(cert, issuer);
    Bytes nonce(16);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        trv::fail(NTE_FAIL);
    }
    Bytes request = ocsp_request(id, nonce);
    for (const std::string& url : urls) {
        std::optional<DWORD> timeout = budget.next();
        if (!timeout) {
            break;  // the call's time is spent
        }
        trv::net::HttpRequest http;
        http.url = url;
        http.post = true;
        http.body = request.data();
        http.body_size = request.size();
        http.headers.push_back("Content-Type: application/ocsp-request");
        http.timeout_ms = *timeout != 0 ? *timeout : trv::net::configured_timeout_ms();
        http.max_body = trv::net::configured_max_body();
        try {
            trv::net::HttpReply reply = trv::net::http_exchange(http);
            if (reply.status == 200) {
                if (auto v = ocsp_verdict(reply.body, id, nonce, responder_ok, issuer, time, now)) {
                    return v;
                }
            }
        } catch (const ATL::CAtlException&) {
            // this responder is unreachable: the next one, or another source
        }
    }
    return std::nullopt;
}

// ---- issuers -------------------------------------------------------------------------------

Cert find_issuer(PCCERT_CONTEXT cert, DWORD count, HCERTSTORE* stores) {
    for (DWORD s = 0; s < count && stores != nullptr; ++s) {
        PCCERT_CONTEXT cand = nullptr;
        while ((cand = CertFindCertificateInStore(stores[s], kEnc, 0, CERT_FIND_SUBJECT_NAME,
                                                  &cert->pCertInfo->Issuer, cand)) != nullptr) {
            if (signed_by(cert->pbCertEncoded, cert->cbCertEncoded, cand)) {
                return Cert(CertDuplicateCertificateContext(cand));
            }
        }
    }
    return Cert();
}

}  // namespace

extern "C" {

BOOL WINAPI CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                 void* rgpvContext[], DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara,
                                 PCERT_REVOCATION_STATUS pRevStatus) {
    DWORD index = 0;
    DWORD error = 0;
    DWORD reason = 0;
    BOOL ok = trv::guarded([&] {
        if (pRevStatus == nullptr ||
            pRevStatus->cbSize < offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime) ||
            (dwEncodingType & X509_ASN_ENCODING) == 0 ||
            dwRevType != CERT_CONTEXT_REVOCATION_TYPE ||
            (cContext != 0 && rgpvContext == nullptr) ||
            (pRevPara != nullptr &&
             pRevPara->cbSize < offsetof(CERT_REVOCATION_PARA, dwUrlRetrievalTimeout))) {
            trv::fail(E_INVALIDARG);
        }
        auto has = [&](size_t end) { return pRevPara != nullptr && pRevPara->cbSize >= end; };
        const Budget budget(has(offsetof(CERT_REVOCATION_PARA, fCheckFreshnessTime))
                                ? pRevPara->dwUrlRetrievalTimeout
                                : 0);
        PCERT_REVOCATION_CRL_INFO crl_info =
            has(offsetof(CERT_REVOCATION_PARA, pftCacheResync)) ? pRevPara->pCrlInfo : nullptr;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const int64_t time = pRevPara != nullptr && pRevPara->pftTimeToUse != nullptr
                                 ? seconds_of(*pRevPara->pftTimeToUse)
                                 : now;
        const bool cache_only = (dwFlags & CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION) != 0;
        const bool ocsp_only = (dwFlags & CERT_VERIFY_REV_SERVER_OCSP_FLAG) != 0;
        Scope scope;
        scope.time = time;
        scope.now = now;
        scope.budget = &budget;
        scope.cache_only = cache_only;
        std::vector<Crl>& given = scope.given;
        if (pRevPara != nullptr) {
            if (pRevPara->hCrlStore != nullptr) {
                scope.stores.push_back(pRevPara->hCrlStore);
            }
            for (DWORD s = 0; s < pRevPara->cCertStore && pRevPara->rgCertStore != nullptr; ++s) {
                scope.stores.push_back(pRevPara->rgCertStore[s]);
            }
        }
        if (!ocsp_only) {
            for (HCERTSTORE store : scope.stores) {
                collect_crls(store, given);
            }
        }
        for (DWORD i = 0; i < cContext; ++i) {
            index = i;
            auto cert = static_cast<PCCERT_CONTEXT>(rgpvContext[i]);
            if (cert == nullptr || cert->pCertInfo == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            Cert issuer;
            if (i == 0 && pRevPara != nullptr && pRevPara->pIssuerCert != nullptr) {
                issuer.reset(CertDuplicateCertificateContext(pRevPara->pIssuerCert));
            } else if ((dwFlags & CERT_VERIFY_REV_CHAIN_FLAG) && i + 1 < cContext) {
                issuer.reset(CertDuplicateCertificateContext(
                    static_cast<PCCERT_CONTEXT>(rgpvContext[i + 1])));
            } else if (pRevPara != nullptr) {
                issuer = find_issuer(cert, pRevPara->cCertStore, pRevPara->rgCertStore);
            }
            if (!issuer || !signed_by(cert->pbCertEncoded, cert->cbCertEncoded, issuer.get())) {
                error = (DWORD)CRYPT_E_NO_REVOCATION_CHECK;
                return;
            }
            scope.path.clear();
            scope.path_known = false;
            if ((dwFlags & CERT_VERIFY_REV_CHAIN_FLAG) && i + 1 < cContext) {
                for (DWORD k = i + 1; k < cContext; ++k) {
                    auto above = static_cast<PCCERT_CONTEXT>(rgpvContext[k]);
                    if (above != nullptr) {
                        scope.path.emplace_back(CertDuplicateCertificateContext(above));
                    }
                }
                scope.path_known = true;
            }
            std::optional<Verdict> v;
            std::vector<Crl> fetched;
            if (!ocsp_only) {
                v = crl_verdict(cert, issuer.get(), given, scope);
            }
            if (!v && !cache_only) {
                ResponderCheck responder_ok = [&](PCCERT_CONTEXT responder) {
                    return delegate_not_revoked(responder, issuer.get(), scope);
                };
                v = ask_ocsp(cert, issuer.get(), budget, responder_ok, time, now);
            }
            if (!v && !ocsp_only) {
                download_crls(trv::revocation::certificate_urls(
                                  *cert->pCertInfo, trv::revocation::UrlKind::crl_dist_point),
                              budget, cache_only, fetched);
                for (const Crl& c : given) {
                    fetched.emplace_back(CertDuplicateCRLContext(c.get()));
                }
                v = crl_verdict(cert, issuer.get(), fetched, scope);
            }
            // A base CRL without its delta: the delta where the base or the certificate says.
            if (v && v->base != nullptr && v->delta == nullptr) {
                const CRL_INFO& base = *v->base->pCrlInfo;
                std::vector<std::string> urls = trv::revocation::extension_urls(
                    find(szOID_FRESHEST_CRL, base.cExtension, base.rgExtension),
                    trv::revocation::UrlKind::freshest_crl);
                for (std::string& u : trv::revocation::certificate_urls(
                         *cert->pCertInfo, trv::revocation::UrlKind::freshest_crl)) {
                    urls.push_back(std::move(u));
                }
                std::vector<Crl> deltas;
                download_crls(urls, budget, cache_only, deltas);
                if (!deltas.empty()) {
                    for (const std::vector<Crl>* from : {&given, &fetched}) {
                        for (const Crl& c : *from) {
                            deltas.emplace_back(CertDuplicateCRLContext(c.get()));
                        }
                    }
                    if (auto with_delta = crl_verdict(cert, issuer.get(), deltas, scope)) {
                        v = with_delta;
                        fetched = std::move(deltas);  // v points into these CRLs
                    }
                }
            }
            if (!v) {
                error = (DWORD)CRYPT_E_REVOCATION_OFFLINE;
                return;
            }
            if (i == 0 && crl_info != nullptr && crl_info->cbSize >= sizeof(*crl_info) &&
                v->base != nullptr && crl_info->pBaseCrlContext == nullptr) {
                crl_info->pBaseCrlContext = CertDuplicateCRLContext(v->base);
                crl_info->pDeltaCrlContext =
                    v->delta != nullptr ? CertDuplicateCRLContext(v->delta) : nullptr;
                // The entry is named only when it decides: a revocation dated after the time
                // asked for leaves the certificate good, and a caller must not read it as revoked.
                const bool decides = v->state == State::revoked;
                crl_info->pCrlEntry = decides ? v->entry : nullptr;
                crl_info->fDeltaCrlEntry = decides && v->delta_entry;
            }
            if (v->state != State::good) {
                reason = v->reason;
                error = v->state == State::revoked ? (DWORD)CRYPT_E_REVOKED
                                                   : (DWORD)CRYPT_E_NO_REVOCATION_CHECK;
                return;
            }
        }
    });
    if (!ok) {
        if (pRevStatus != nullptr &&
            pRevStatus->cbSize >= offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime)) {
            pRevStatus->dwIndex = index;
            pRevStatus->dwError = CSP_GetLastError();
            pRevStatus->dwReason = 0;
        }
        return FALSE;
    }
    pRevStatus->dwIndex = index;
    pRevStatus->dwError = error;
    pRevStatus->dwReason = error == (DWORD)CRYPT_E_REVOKED ? reason : 0;
    if (error != 0) {
        trv::set_failure(error);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

namespace trv {
namespace revocation {

std::vector<unsigned char> ocsp_request_for(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                            const std::vector<unsigned char>& nonce) {
    return ocsp_request(cert_id(cert, issuer), nonce);
}

OcspStatus ocsp_check(const std::vector<unsigned char>& response, PCCERT_CONTEXT cert,
                      PCCERT_CONTEXT issuer, const std::vector<unsigned char>& nonce, int64_t time,
                      int64_t now, bool may_download, DWORD* reason) {
    Budget budget(0);
    Scope scope;
    scope.time = time;
    scope.now = now;
    scope.budget = &budget;
    scope.cache_only = !may_download;
    ResponderCheck responder_ok = [&](PCCERT_CONTEXT responder) {
        return delegate_not_revoked(responder, issuer, scope);
    };
    std::optional<Verdict> v =
        ocsp_verdict(response, cert_id(cert, issuer), nonce, responder_ok, issuer, time, now);
    if (!v) {
        return OcspStatus::unusable;
    }
    if (reason != nullptr) {
        *reason = v->reason;
    }
    return v->state == State::good      ? OcspStatus::good
           : v->state == State::revoked ? OcspStatus::revoked
                                        : OcspStatus::unknown;
}

}  // namespace revocation
}  // namespace trv

// The CRL part of CertVerifyRevocation: which CRLs may be relied on (scope, critical extensions,
// currency, signer), full and delta CRLs per scope, and the CRLs of the stores and of the
// distribution points.
// The shared header first: it orders OpenSSL's headers before the CryptoAPI's.
// clang-format off
#include "capi/revocation/revocation_impl.h"
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "capi/chain/chain_impl.h"
#include "capi/name/dn_compare.h"
#include "capi/revocation/urls.h"
#include "support/work.h"

namespace trv {
namespace revocation {

namespace {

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

bool time_valid(const CERT_INFO& info, int64_t time) {
    return seconds_of(info.NotBefore) <= time + kSkew && seconds_of(info.NotAfter) >= time - kSkew;
}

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
        if (scope.path_source) {
            scope.path = scope.path_source();
            if (!scope.path.empty() && same_cert(scope.path.front().get(), issuer)) {
                return scope.path;
            }
            scope.path.clear();
        }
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

// Whether the signer's key signed the CRL; a DSA key without parameters with those it inherits
// from the certificates above it, in the path and the stores.
bool crl_signed_by(PCCRL_CONTEXT crl, PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer,
                   const Scope& scope) {
    trv::work::Count(trv::work::Event::kCrlSignatureChecks);
    if (!trv::chain::dsa_without_parameters(signer)) {
        return signed_by(crl->pbCrlEncoded, crl->cbCrlEncoded, signer);
    }
    return signed_by_inheriting(crl->pbCrlEncoded, crl->cbCrlEncoded, signer, scope.stores,
                                path_of(issuer, scope));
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
               crl_signed_by(crl, cand, issuer, scope) && anchored(cand, scope, path, 0);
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
        crl_signed_by(crl, issuer, issuer, scope)) {
        return key_of(issuer);
    }
    if (!delegates) {
        const CERT_INFO& c = *cert->pCertInfo;
        if (has_indirect_flag(info) && !trv::capi::same_dn(info.Issuer, c.Issuer) &&
            trv::capi::same_dn(info.Issuer, c.Subject) &&
            key_usage_allows(c, asn1data::KeyUsage_cRLSign) &&
            (trv::work::Count(trv::work::Event::kCrlSignatureChecks),
             signed_by(crl->pbCrlEncoded, crl->cbCrlEncoded, cert))) {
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

}  // namespace

namespace {

bool same_crl(PCCRL_CONTEXT a, PCCRL_CONTEXT b) {
    return a == b || (a->cbCrlEncoded == b->cbCrlEncoded &&
                      std::memcmp(a->pbCrlEncoded, b->pbCrlEncoded, a->cbCrlEncoded) == 0);
}

// One CRL of a verdict, with its numbers read once.
struct Candidate {
    PCCRL_CONTEXT crl;
    bool delta;
    std::optional<Bytes> number;  // CRL number (empty: none), read when first asked
    std::optional<Bytes> on;      // delta CRL indicator (empty: none), read when first asked

    const Bytes& crl_number_of() {
        if (!number) {
            number = crl_number(*crl->pCrlInfo, szOID_CRL_NUMBER);
        }
        return *number;
    }
    const Bytes& delta_on() {
        if (!on) {
            on = crl_number(*crl->pCrlInfo, szOID_DELTA_CRL_INDICATOR);
        }
        return *on;
    }
};

// The CRLs judged: each distinct CRL once. The stores of a collection often hold the same CRL
// more than once, and a copy of the same bytes says what the first says.
std::vector<Candidate> distinct_candidates(const std::vector<Crl>& crls) {
    std::vector<Candidate> candidates;
    candidates.reserve(crls.size());
    for (const Crl& crl : crls) {
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const Candidate& c) { return same_crl(c.crl, crl.get()); })) {
            const CRL_INFO& info = *crl->pCrlInfo;
            candidates.push_back(Candidate{
                crl.get(),
                find(szOID_DELTA_CRL_INDICATOR, info.cExtension, info.rgExtension) != nullptr,
                std::nullopt, std::nullopt});
        }
    }
    return candidates;
}

// The newest usable base CRL of one scope.
struct Base {
    PCCRL_CONTEXT crl;
    Bytes scope;
    Bytes number;
};

// The usable base CRLs: those for every reason, the newest of each scope in the order first
// seen; those for some reasons only, with the reasons they cover together.
struct Bases {
    std::vector<Base> complete;
    std::vector<PCCRL_CONTEXT> partial;
    uint32_t partial_reasons = 0;
};

Bases usable_bases(std::vector<Candidate>& candidates, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                   const Scope& scope, bool delegates) {
    Bases bases;
    for (Candidate& candidate : candidates) {
        if (candidate.delta) {
            continue;
        }
        PCCRL_CONTEXT crl = candidate.crl;
        const CRL_INFO& info = *crl->pCrlInfo;
        std::optional<Bytes> signer = usable_crl(crl, cert, issuer, scope, delegates);
        if (!signer) {
            continue;
        }
        const uint32_t reasons = crl_reasons(info);
        if (reasons != kAllReasons) {
            bases.partial.push_back(crl);
            bases.partial_reasons |= reasons;
            continue;
        }
        Bytes key = scope_key(info, *signer);
        const Bytes& number = candidate.crl_number_of();
        auto same = std::find_if(bases.complete.begin(), bases.complete.end(),
                                 [&](const Base& b) { return b.scope == key; });
        if (same == bases.complete.end()) {
            bases.complete.push_back(Base{crl, key, number});
        } else if (compare_numbers(number, same->number) > 0 ||
                   (number == same->number &&
                    CSP_CompareFileTime(&info.ThisUpdate, &same->crl->pCrlInfo->ThisUpdate) > 0)) {
            same->crl = crl;
            same->number = number;
        }
    }
    return bases;
}

// An entry in a CRL for some reasons revokes the certificate (RFC 5280 6.3.3).
std::optional<Verdict> revoked_by_partial(PCCERT_CONTEXT cert,
                                          const std::vector<PCCRL_CONTEXT>& partial, int64_t time) {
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
            v.rests_on.push_back(crl);
            return v;
        }
    }
    return std::nullopt;
}

// The newest usable delta CRL on base, or null.
PCCRL_CONTEXT newest_delta(const Base& base, std::vector<Candidate>& candidates,
                           PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const Scope& scope,
                           bool delegates) {
    PCCRL_CONTEXT delta = nullptr;
    Bytes delta_number;
    for (Candidate& candidate : candidates) {
        const Bytes& on = candidate.delta_on();
        if (on.empty()) {
            continue;
        }
        const Bytes& number = candidate.crl_number_of();
        // A delta of the same scope applies to a base at least as new as the one it builds on,
        // and must be newer.
        if (number.empty() || base.number.empty() || compare_numbers(on, base.number) > 0 ||
            compare_numbers(number, base.number) <= 0 ||
            (delta != nullptr && compare_numbers(number, delta_number) <= 0)) {
            continue;
        }
        std::optional<Bytes> signer = usable_crl(candidate.crl, cert, issuer, scope, delegates);
        if (!signer || scope_key(*candidate.crl->pCrlInfo, *signer) != base.scope) {
            continue;
        }
        delta = candidate.crl;
        delta_number = number;
    }
    return delta;
}

}  // namespace

std::optional<Verdict> crl_verdict(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                   const std::vector<Crl>& crls, const Scope& scope,
                                   bool delegates) {
    const int64_t time = scope.time;
    std::vector<Candidate> candidates = distinct_candidates(crls);
    const Bases bases = usable_bases(candidates, cert, issuer, scope, delegates);
    if (std::optional<Verdict> revoked = revoked_by_partial(cert, bases.partial, time)) {
        return revoked;
    }
    if (bases.complete.empty()) {
        // Without an entry, CRLs for some reasons tell the status only when together they speak
        // for every reason (RFC 5280 6.3.3); each of them is needed to tell it again.
        if (bases.partial.empty() || bases.partial_reasons != kAllReasons) {
            return std::nullopt;
        }
        Verdict v;
        v.base = bases.partial.front();
        v.rests_on = bases.partial;
        return v;
    }
    std::optional<Verdict> first;
    for (const Base& base : bases.complete) {
        PCCRL_CONTEXT delta = newest_delta(base, candidates, cert, issuer, scope, delegates);
        std::optional<Verdict> v = apply(cert, base.crl, delta, time);
        if (v && v->state == State::revoked) {
            v->rests_on = {base.crl};
            if (delta != nullptr) {
                v->rests_on.push_back(delta);
            }
            return v;
        }
        if (!first) {
            first = v;
        }
        // A "not revoked" holds by every scope judged, each of which could have revoked.
        if (first && v) {
            first->rests_on.push_back(base.crl);
            if (delta != nullptr) {
                first->rests_on.push_back(delta);
            }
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
        std::optional<DWORD> timeout = budget.left();
        const DWORD flags = cache_only || !timeout ? CRYPT_CACHE_ONLY_RETRIEVAL : 0;
        if (CryptRetrieveObjectByUrlW(w.c_str(), CONTEXT_OID_CRL, flags, timeout.value_or(0), &crl,
                                      nullptr, nullptr, nullptr, nullptr)) {
            out.emplace_back(static_cast<PCCRL_CONTEXT>(crl));
        }
    }
}

bool delegate_not_revoked(PCCERT_CONTEXT delegate, PCCERT_CONTEXT issuer, const Scope& scope) {
    std::vector<Crl> crls;
    for (const Crl& c : scope.given) {
        crls.emplace_back(CertDuplicateCRLContext(c.get()));
    }
    if (scope.fetch) {
        download_crls(trv::revocation::certificate_urls(*delegate->pCertInfo,
                                                        trv::revocation::UrlKind::crl_dist_point),
                      *scope.budget, scope.cache_only, crls);
    }
    std::optional<Verdict> v = crl_verdict(delegate, issuer, crls, scope, false);
    return v && v->state == State::good;
}

}  // namespace revocation
}  // namespace trv

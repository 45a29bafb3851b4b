// CertVerifyRevocation: CRLs (given stores, then distribution points; full and delta) and the
// platform's own minimal RFC 6960 client. Every CRL and response is checked before it counts.
// The shared header first: it orders OpenSSL's headers before the CryptoAPI's.
// clang-format off
#include "capi/revocation/revocation_impl.h"
// clang-format on

#include <ctime>

#include "base/guarded.h"
#include "capi/revocation/urls.h"
#include "win32/fail.h"

using namespace trv::revocation;

namespace {

// What the caller reads back: the index of the certificate that decided, and its error and reason.
struct Outcome {
    DWORD index = 0;
    DWORD error = 0;
    DWORD reason = 0;
};

// The arguments a check cannot go on without: a status to write, X.509 certificates, and
// parameter structures of at least their first versions.
void check_arguments(DWORD encoding, DWORD type, DWORD count, void* contexts[],
                     PCERT_REVOCATION_PARA para, PCERT_REVOCATION_STATUS status) {
    if (status == nullptr || status->cbSize < offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime) ||
        (encoding & X509_ASN_ENCODING) == 0 || type != CERT_CONTEXT_REVOCATION_TYPE ||
        (count != 0 && contexts == nullptr) ||
        (para != nullptr && para->cbSize < offsetof(CERT_REVOCATION_PARA, dwUrlRetrievalTimeout))) {
        trv::fail(E_INVALIDARG);
    }
}

DWORD timeout_of(PCERT_REVOCATION_PARA para) {
    return para != nullptr && para->cbSize >= offsetof(CERT_REVOCATION_PARA, fCheckFreshnessTime)
               ? para->dwUrlRetrievalTimeout
               : 0;
}

// What the stages of one call share: the caller's parameters as far as cbSize covers them, the
// call's scope (times, time-out, stores and their CRLs), and the certificate under judgement
// with its issuer, the CRLs fetched for it and the verdict found so far.
struct Revocation {
    Revocation(DWORD count_, void* contexts_[], DWORD flags_, PCERT_REVOCATION_PARA para_,
               Outcome& out_)
        : count(count_),
          contexts(contexts_),
          flags(flags_),
          para(para_),
          out(out_),
          budget(timeout_of(para_)) {
        crl_info = para != nullptr && para->cbSize >= offsetof(CERT_REVOCATION_PARA, pftCacheResync)
                       ? para->pCrlInfo
                       : nullptr;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        scope.now = now;
        scope.time = para != nullptr && para->pftTimeToUse != nullptr
                         ? seconds_of(*para->pftTimeToUse)
                         : now;
        scope.budget = &budget;
        cache_only = (flags & CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION) != 0 ||
                     trv::net::configured_offline();
        scope.cache_only = cache_only;
        ocsp_only = (flags & CERT_VERIFY_REV_SERVER_OCSP_FLAG) != 0;
        chain = (flags & CERT_VERIFY_REV_CHAIN_FLAG) != 0;
    }

    PCCERT_CONTEXT context(DWORD i) const { return static_cast<PCCERT_CONTEXT>(contexts[i]); }

    // The call.
    DWORD count;
    void** contexts;
    DWORD flags;
    PCERT_REVOCATION_PARA para;
    Outcome& out;
    const Budget budget;
    PCERT_REVOCATION_CRL_INFO crl_info = nullptr;
    bool cache_only = false;
    bool ocsp_only = false;
    bool chain = false;
    Scope scope;

    // The certificate under judgement.
    PCCERT_CONTEXT cert = nullptr;
    Cert issuer;
    std::vector<Crl> fetched;  // CRLs of its distribution points (the verdict may point into them)
    std::optional<Verdict> verdict;
};

// The stores the caller names, where issuers and CRLs are looked for, and the CRLs they hold
// (unless OCSP alone is asked for).
void take_stores(Revocation& r) {
    if (r.para != nullptr) {
        if (r.para->hCrlStore != nullptr) {
            r.scope.stores.push_back(r.para->hCrlStore);
        }
        for (DWORD s = 0; s < r.para->cCertStore && r.para->rgCertStore != nullptr; ++s) {
            r.scope.stores.push_back(r.para->rgCertStore[s]);
        }
    }
    if (!r.ocsp_only) {
        for (HCERTSTORE store : r.scope.stores) {
            collect_crls(store, r.scope.given);
        }
    }
}

// The certificate at index i, judged afresh.
void take_certificate(Revocation& r, DWORD i) {
    r.out.index = i;
    r.cert = r.context(i);
    if (r.cert == nullptr || r.cert->pCertInfo == nullptr) {
        trv::fail(E_INVALIDARG);
    }
    r.verdict.reset();
    r.fetched.clear();
    r.issuer.reset();
}

// RFC 5280 6.1.3 (a)(1): the issuer is the certificate whose key verifies the certificate's
// signature: the caller's for the first, the next in a chain, else one found in the stores.
bool find_issuer_of(Revocation& r, DWORD i) {
    if (i == 0 && r.para != nullptr && r.para->pIssuerCert != nullptr) {
        r.issuer.reset(CertDuplicateCertificateContext(r.para->pIssuerCert));
    } else if (r.chain && i + 1 < r.count) {
        r.issuer.reset(CertDuplicateCertificateContext(r.context(i + 1)));
    } else if (r.para != nullptr) {
        r.issuer = find_issuer(r.cert, r.para->cCertStore, r.para->rgCertStore);
    }
    return r.issuer && signed_by_inheriting(r.cert->pbCertEncoded, r.cert->cbCertEncoded,
                                            r.issuer.get(), r.scope.stores, {});
}

// The certificates above the issuer, when the caller handed in the chain; else the stores are
// asked on first need.
void take_path(Revocation& r, DWORD i) {
    r.scope.path.clear();
    r.scope.path_known = false;
    if (r.chain && i + 1 < r.count) {
        for (DWORD k = i + 1; k < r.count; ++k) {
            if (PCCERT_CONTEXT above = r.context(k)) {
                r.scope.path.emplace_back(CertDuplicateCertificateContext(above));
            }
        }
        r.scope.path_known = true;
    }
}

// RFC 5280 6.3.3: the CRLs of the caller's stores.
void check_given_crls(Revocation& r) {
    if (!r.ocsp_only) {
        r.verdict = crl_verdict(r.cert, r.issuer.get(), r.scope.given, r.scope);
    }
}

// RFC 6960 4.1, 3.2: the responders of the certificate's authority information access.
void ask_responders(Revocation& r) {
    if (r.verdict || r.cache_only) {
        return;
    }
    PCCERT_CONTEXT issuer = r.issuer.get();
    ResponderCheck responder_ok = [&](PCCERT_CONTEXT responder) {
        return delegate_not_revoked(responder, issuer, r.scope);
    };
    r.verdict = ask_ocsp(r.cert, issuer, r.budget, responder_ok, r.scope.time, r.scope.now);
}

// RFC 5280 6.3.3 (a)(1): complete CRLs from the certificate's distribution points, judged with
// those of the stores.
void check_distribution_points(Revocation& r) {
    if (r.verdict || r.ocsp_only) {
        return;
    }
    download_crls(trv::revocation::certificate_urls(*r.cert->pCertInfo,
                                                    trv::revocation::UrlKind::crl_dist_point),
                  r.budget, r.cache_only, r.fetched);
    for (const Crl& c : r.scope.given) {
        r.fetched.emplace_back(CertDuplicateCRLContext(c.get()));
    }
    r.verdict = crl_verdict(r.cert, r.issuer.get(), r.fetched, r.scope);
}

// RFC 5280 6.3.3 (a)(2): a base CRL without its delta gets the delta where the base or the
// certificate says (freshest CRL, 5.2.6 and 4.2.1.15).
void add_delta(Revocation& r) {
    if (!r.verdict || r.verdict->base == nullptr || r.verdict->delta != nullptr) {
        return;
    }
    const CRL_INFO& base = *r.verdict->base->pCrlInfo;
    std::vector<std::string> urls =
        trv::revocation::extension_urls(find(szOID_FRESHEST_CRL, base.cExtension, base.rgExtension),
                                        trv::revocation::UrlKind::freshest_crl);
    for (std::string& u : trv::revocation::certificate_urls(
             *r.cert->pCertInfo, trv::revocation::UrlKind::freshest_crl)) {
        urls.push_back(std::move(u));
    }
    std::vector<Crl> deltas;
    download_crls(urls, r.budget, r.cache_only, deltas);
    if (deltas.empty()) {
        return;
    }
    for (const std::vector<Crl>* from : {&r.scope.given, &r.fetched}) {
        for (const Crl& c : *from) {
            deltas.emplace_back(CertDuplicateCRLContext(c.get()));
        }
    }
    if (auto with_delta = crl_verdict(r.cert, r.issuer.get(), deltas, r.scope)) {
        r.verdict = with_delta;
        r.fetched = std::move(deltas);  // the verdict points into these CRLs
    }
}

// The CRLs that decided the first certificate, for a caller that asks for them. The entry is
// named only when it decides: a revocation dated after the time asked for leaves the
// certificate good, and a caller must not read it as revoked.
void report_crls(Revocation& r, DWORD i) {
    PCERT_REVOCATION_CRL_INFO info = r.crl_info;
    const Verdict& v = *r.verdict;
    if (i != 0 || info == nullptr || info->cbSize < sizeof(*info) || v.base == nullptr ||
        info->pBaseCrlContext != nullptr) {
        return;
    }
    info->pBaseCrlContext = CertDuplicateCRLContext(v.base);
    info->pDeltaCrlContext = v.delta != nullptr ? CertDuplicateCRLContext(v.delta) : nullptr;
    const bool decides = v.state == State::revoked;
    info->pCrlEntry = decides ? v.entry : nullptr;
    info->fDeltaCrlEntry = decides && v.delta_entry;
}

// Judges the certificate at index i; false when it decides the call (the outcome says how).
bool judge(Revocation& r, DWORD i) {
    take_certificate(r, i);
    if (!find_issuer_of(r, i)) {
        r.out.error = (DWORD)CRYPT_E_NO_REVOCATION_CHECK;
        return false;
    }
    take_path(r, i);
    check_given_crls(r);
    ask_responders(r);
    check_distribution_points(r);
    add_delta(r);
    if (!r.verdict) {
        r.out.error = (DWORD)CRYPT_E_REVOCATION_OFFLINE;
        return false;
    }
    report_crls(r, i);
    if (r.verdict->state != State::good) {
        r.out.reason = r.verdict->reason;
        r.out.error = r.verdict->state == State::revoked ? (DWORD)CRYPT_E_REVOKED
                                                         : (DWORD)CRYPT_E_NO_REVOCATION_CHECK;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

BOOL WINAPI CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                 void* rgpvContext[], DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara,
                                 PCERT_REVOCATION_STATUS pRevStatus) {
    Outcome out;
    BOOL ok = trv::guarded([&] {
        check_arguments(dwEncodingType, dwRevType, cContext, rgpvContext, pRevPara, pRevStatus);
        Revocation r(cContext, rgpvContext, dwFlags, pRevPara, out);
        take_stores(r);
        for (DWORD i = 0; i < cContext; ++i) {
            if (!judge(r, i)) {
                break;  // this certificate decides the call
            }
        }
    });
    if (!ok) {
        if (pRevStatus != nullptr &&
            pRevStatus->cbSize >= offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime)) {
            pRevStatus->dwIndex = out.index;
            pRevStatus->dwError = CSP_GetLastError();
            pRevStatus->dwReason = 0;
        }
        return FALSE;
    }
    pRevStatus->dwIndex = out.index;
    pRevStatus->dwError = out.error;
    pRevStatus->dwReason = out.error == (DWORD)CRYPT_E_REVOKED ? out.reason : 0;
    if (out.error != 0) {
        trv::set_failure(out.error);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

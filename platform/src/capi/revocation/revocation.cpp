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
            if (!issuer || !signed_by_inheriting(cert->pbCertEncoded, cert->cbCertEncoded,
                                                 issuer.get(), scope.stores, {})) {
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

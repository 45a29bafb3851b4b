// TrvVerifyRevocationByCrls: the CRL rule of CertVerifyRevocation over CRLs a caller gathered,
// so that every CRL verdict of the product comes from one rule.
// The shared header first: it orders OpenSSL's headers before the CryptoAPI's.
// clang-format off
#include "capi/revocation/revocation_impl.h"
// clang-format on

#include <ctime>

#include "base/guarded.h"
#include "win32/fail.h"
#include "win32/last_error.h"

using namespace trv::revocation;

namespace {

// The path the caller's callback puts into a memory store, issuer first; empty when it gives
// none.
std::vector<Cert> issuer_path(const TRV_CRL_CHECK_PARA& para) {
    std::vector<Cert> path;
    // The store only carries the certificates across the callback, and its enumeration order
    // becomes the path's order. path_of uses the result only when its first certificate is the
    // issuer; otherwise, as with an empty path, it builds one from the caller's stores.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return path;
    }
    if (para.pfnIssuerPath(para.pvIssuerPathArg, para.pIssuerCert, store)) {
        // Each enumeration call frees the context passed to it, so the path keeps its own
        // duplicates, which stay valid after the store is closed.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(store, c)) {
            path.emplace_back(CertDuplicateCertificateContext(c));
        }
    }
    CertCloseStore(store, 0);
    return path;
}

}  // namespace

extern "C" {

BOOL WINAPI TrvVerifyRevocationByCrls(PCCERT_CONTEXT pCert, const TRV_CRL_CHECK_PARA* pPara,
                                      PTRV_CRL_CHECK_STATUS pStatus) {
    return trv::guarded([&] {
        if (pCert == nullptr || pCert->pCertInfo == nullptr || pPara == nullptr ||
            pPara->cbSize < sizeof(TRV_CRL_CHECK_PARA) || pPara->pIssuerCert == nullptr ||
            pPara->pIssuerCert->pCertInfo == nullptr || (pPara->cCrl != 0 && !pPara->rgpCrl) ||
            (pPara->cCertStore != 0 && pPara->rgCertStore == nullptr) || pStatus == nullptr ||
            pStatus->cbSize < sizeof(TRV_CRL_CHECK_STATUS) ||
            (pPara->dwFlags & ~DWORD(TRV_CRL_CHECK_CACHE_ONLY | TRV_CRL_CHECK_NO_RETRIEVAL)) != 0) {
            trv::fail(E_INVALIDARG);
        }
        // One budget covers all downloads of the call. The scope holds just a pointer to it, so it
        // must outlive the scope.
        const Budget budget(pPara->dwUrlRetrievalTimeout);
        Scope scope;
        scope.now = static_cast<int64_t>(std::time(nullptr));
        // Both times matter: usable_crl compares NextUpdate with the earlier one. With time 1000,
        // now 5000 and NextUpdate 3000, the CRL still counts, as 3000 is not below 1000.
        scope.time = pPara->pftTimeToUse != nullptr ? seconds_of(*pPara->pftTimeToUse) : scope.now;
        scope.budget = &budget;
        scope.cache_only =
            (pPara->dwFlags & TRV_CRL_CHECK_CACHE_ONLY) != 0 || trv::net::configured_offline();
        // Retrieval here serves only the check of a CRL signer's own certificate. Cache-only still
        // consults the URL cache for it, while no-retrieval skips even that.
        scope.fetch = (pPara->dwFlags & TRV_CRL_CHECK_NO_RETRIEVAL) == 0;
        for (DWORD s = 0; s < pPara->cCertStore; ++s) {
            if (pPara->rgCertStore[s] != nullptr) {
                scope.stores.push_back(pPara->rgCertStore[s]);
            }
        }
        for (DWORD i = 0; i < pPara->cCrl; ++i) {
            if (pPara->rgpCrl[i] != nullptr && pPara->rgpCrl[i]->pCrlInfo != nullptr) {
                // The verdict's raw CRL pointers point into these duplicates, so the scope has to
                // live until the status and the store are filled.
                scope.given.emplace_back(CertDuplicateCRLContext(pPara->rgpCrl[i]));
            }
        }
        if (pPara->pfnIssuerPath != nullptr) {
            // Runs at most once, when path_of first needs the path.
            scope.path_source = [pPara] { return issuer_path(*pPara); };
        }
        std::optional<Verdict> v = crl_verdict(pCert, pPara->pIssuerCert, scope.given, scope);
        pStatus->dwError = 0;
        pStatus->dwReason = 0;
        pStatus->pBaseCrlContext = nullptr;
        pStatus->pDeltaCrlContext = nullptr;
        if (!v) {
            pStatus->dwError = static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE);
            return;
        }
        if (v->state == State::revoked) {
            pStatus->dwError = static_cast<DWORD>(CRYPT_E_REVOKED);
            pStatus->dwReason = v->reason;
        } else if (v->state != State::good) {
            pStatus->dwError = static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
        }
        if (v->base != nullptr) {
            // The caller gets its own reference, to be freed by it.
            pStatus->pBaseCrlContext = CertDuplicateCRLContext(v->base);
        }
        if (v->delta != nullptr) {
            pStatus->pDeltaCrlContext = CertDuplicateCRLContext(v->delta);
        }
        if (pPara->hVerdictCrlStore != nullptr) {
            // A "good" verdict rests on every scope judged: base A with delta D, then base B,
            // stores A, D and B, though the status names only A and D.
            for (PCCRL_CONTEXT crl : v->rests_on) {
                if (!CertAddCRLContextToStore(pPara->hVerdictCrlStore, crl, CERT_STORE_ADD_ALWAYS,
                                              nullptr)) {
                    trv::fail(trv::hresult_of_last_error());
                }
            }
        }
    });
}

}  // extern "C"

// The chain engine's one call into revocation checking: CertVerifyRevocation for a single
// certificate, its verdict turned into trust bits and the CRL it was judged by.
#include "base/guarded.h"
#include "capi/chain/chain_impl.h"
#include "capi/revocation.h"

namespace trv::chain {

// Asks about one certificate and returns the answer in the form a chain needs. check_revocation
// fills the CryptoAPI structures from the request, reduces the outcome to 0 or a nonzero error
// code, and passes that code through revocation_trust_errors. Only a definite revoked answer sets
// CERT_TRUST_IS_REVOKED. A code without a case of its own means the status is unknown, so an
// unfamiliar error cannot read as good.
DWORD revocation_trust_errors(DWORD result) {
    switch (static_cast<HRESULT>(result)) {
        case S_OK:
            return 0;
        case CRYPT_E_REVOKED:
            return CERT_TRUST_IS_REVOKED;
        case CRYPT_E_REVOCATION_OFFLINE:
            return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        default:
            return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    }
}

RevocationVerdict check_revocation(const RevocationRequest& request) {
    RevocationVerdict verdict;
    FILETIME time;
    // FILETIME holds two 32-bit halves: 0x01D9000012345678 gives low 0x12345678 and high
    // 0x01D90000.
    time.dwLowDateTime = static_cast<DWORD>(request.time);
    time.dwHighDateTime = static_cast<DWORD>(request.time >> 32);
    HCERTSTORE stores[] = {request.stores};
    CERT_REVOCATION_CRL_INFO crl{};
    crl.cbSize = sizeof(crl);
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof(para);
    para.pIssuerCert = request.issuer;
    // With no store, both count and array are empty; otherwise the local array has to outlive the
    // call.
    para.cCertStore = request.stores != nullptr ? 1 : 0;
    para.rgCertStore = request.stores != nullptr ? stores : nullptr;
    para.hCrlStore = request.stores;
    para.pftTimeToUse = &time;
    para.dwUrlRetrievalTimeout = request.url_timeout;
    para.pCrlInfo = &crl;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof(status);
    DWORD flags = 0;
    if (request.cache_only) {
        flags |= CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION;
    }
    void* contexts[] = {const_cast<CERT_CONTEXT*>(request.cert)};
    if (CertVerifyRevocation(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE,
                             1, contexts, flags, &para, &status)) {
        verdict.result = 0;
    } else {
        // A failure that left dwError at 0 would otherwise read as S_OK and yield no trust bits.
        verdict.result =
            status.dwError != 0 ? status.dwError : static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
    }
    // The CRL contexts are handed on without being released here. The entry points into one of
    // them, so it is valid only while that context is held.
    verdict.base_crl = crl.pBaseCrlContext;
    verdict.delta_crl = crl.pDeltaCrlContext;
    verdict.crl_entry = crl.pCrlEntry;
    verdict.delta_entry = crl.fDeltaCrlEntry;
    verdict.trust_errors = revocation_trust_errors(verdict.result);
    return verdict;
}

}  // namespace trv::chain

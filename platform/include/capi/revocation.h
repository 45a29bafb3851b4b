// CryptoAPI revocation checking: CertVerifyRevocation by CRL (given stores, then the
// certificate's distribution points; full and delta CRLs) and by OCSP (the certificate's
// authority information access). Layouts are those of 64-bit Windows (asserted below).
#pragma once

#include "capi/cert.h"

#define CERT_CONTEXT_REVOCATION_TYPE 1

// dwFlags of CertVerifyRevocation
#define CERT_VERIFY_REV_CHAIN_FLAG 0x00000001
#define CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION 0x00000002
#define CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG 0x00000004
#define CERT_VERIFY_REV_SERVER_OCSP_FLAG 0x00000008
#define CERT_VERIFY_REV_NO_OCSP_FAILOVER_TO_CRL_FLAG 0x00000010

// CERT_REVOCATION_STATUS.dwReason (the CRLReason of RFC 5280)
#define CRL_REASON_UNSPECIFIED 0
#define CRL_REASON_KEY_COMPROMISE 1
#define CRL_REASON_CA_COMPROMISE 2
#define CRL_REASON_AFFILIATION_CHANGED 3
#define CRL_REASON_SUPERSEDED 4
#define CRL_REASON_CESSATION_OF_OPERATION 5
#define CRL_REASON_CERTIFICATE_HOLD 6
#define CRL_REASON_REMOVE_FROM_CRL 8
#define CRL_REASON_PRIVILEGE_WITHDRAWN 9
#define CRL_REASON_AA_COMPROMISE 10

// The CRLs a check used: filled when CERT_REVOCATION_PARA.pCrlInfo is given. The contexts are
// the caller's (CertFreeCRLContext); pCrlEntry points into the CRL that lists the certificate.
struct CERT_REVOCATION_CRL_INFO {
    DWORD cbSize;
    PCCRL_CONTEXT pBaseCrlContext;
    PCCRL_CONTEXT pDeltaCrlContext;
    PCRL_ENTRY pCrlEntry;
    BOOL fDeltaCrlEntry;
};
typedef CERT_REVOCATION_CRL_INFO* PCERT_REVOCATION_CRL_INFO;

struct CERT_REVOCATION_CHAIN_PARA;

// Members past pftTimeToUse are read only when cbSize reaches them.
struct CERT_REVOCATION_PARA {
    DWORD cbSize;
    PCCERT_CONTEXT pIssuerCert;  // the issuer of the (first) certificate; else found in the stores
    DWORD cCertStore;
    HCERTSTORE* rgCertStore;      // where issuers, CRLs and OCSP responders may be found
    HCERTSTORE hCrlStore;         // CRLs (full and delta) to use before any download
    LPFILETIME pftTimeToUse;      // the time the status is asked for; null: now
    DWORD dwUrlRetrievalTimeout;  // milliseconds; 0: the configured time-out
    BOOL fCheckFreshnessTime;
    DWORD dwFreshnessTime;
    LPFILETIME pftCurrentTime;
    PCERT_REVOCATION_CRL_INFO pCrlInfo;
    LPFILETIME pftCacheResync;
    CERT_REVOCATION_CHAIN_PARA* pChainPara;
};
typedef CERT_REVOCATION_PARA* PCERT_REVOCATION_PARA;

struct CERT_REVOCATION_STATUS {
    DWORD cbSize;
    DWORD dwIndex;   // the context the verdict is about
    DWORD dwError;   // 0, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE
    DWORD dwReason;  // CRL_REASON_* when revoked
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
};
typedef CERT_REVOCATION_STATUS* PCERT_REVOCATION_STATUS;

static_assert(sizeof(CERT_REVOCATION_CRL_INFO) == 40, "CERT_REVOCATION_CRL_INFO layout");
static_assert(sizeof(CERT_REVOCATION_PARA) == 96, "CERT_REVOCATION_PARA layout");
static_assert(sizeof(CERT_REVOCATION_STATUS) == 24, "CERT_REVOCATION_STATUS layout");

extern "C" {

// Checks the revocation status of cContext certificate contexts (dwRevType
// CERT_CONTEXT_REVOCATION_TYPE) at pRevPara->pftTimeToUse (now when null). A certificate's
// issuer is pRevPara->pIssuerCert for the first, the next context with CERT_VERIFY_REV_CHAIN_FLAG,
// else a certificate of rgCertStore whose key verifies it. Every CRL and OCSP response is checked
// before it counts: signed by the issuer (an OCSP response also by a responder the issuer
// certified for id-kp-OCSPSigning), current at the time asked for, in scope; a delta CRL is
// applied to the base it names. A revocation counts only when its date is not after the time
// asked for. Sources in order: the CRLs of hCrlStore and rgCertStore, then (unless
// CERT_VERIFY_REV_SERVER_OCSP_FLAG asks for OCSP alone) OCSP by the authority information access,
// then the CRL distribution points; CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION keeps every fetch in
// the URL cache. TRUE when every certificate is known not revoked; otherwise FALSE with the last
// error and pRevStatus->dwError set to CRYPT_E_REVOKED (dwReason set),
// CRYPT_E_REVOCATION_OFFLINE (no source answered) or CRYPT_E_NO_REVOCATION_CHECK, and dwIndex
// naming the certificate.
BOOL WINAPI CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                 void* rgpvContext[], DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara,
                                 PCERT_REVOCATION_STATUS pRevStatus);

}  // extern "C"

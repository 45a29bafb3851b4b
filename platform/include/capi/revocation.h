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

// The OCSP object identifiers of RFC 6960 the revocation check reads.
#define szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE "1.3.6.1.5.5.7.48.1.1"
#define szOID_PKIX_OCSP_NONCE "1.3.6.1.5.5.7.48.1.2"
#define szOID_PKIX_OCSP_NOCHECK "1.3.6.1.5.5.7.48.1.5"
#define szOID_PKIX_KP_OCSP_SIGNING "1.3.6.1.5.5.7.3.9"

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

// ---- The CRL rule on its own ----------------------------------------------------------------

// TRV_CRL_CHECK_PARA.dwFlags: the CRLs of delegated CRL signers (the issuer of an indirect CRL,
// a CA's other CRL key) come from the URL cache only, or are never retrieved.
#define TRV_CRL_CHECK_CACHE_ONLY 0x00000001
#define TRV_CRL_CHECK_NO_RETRIEVAL 0x00000002

// Puts into hPath the certificates from pIssuer (first) up to its trust anchor, as the caller's
// trust decides them; FALSE leaves the path to the stores.
typedef BOOL(WINAPI* PFN_TRV_CRL_ISSUER_PATH)(void* pvArg, PCCERT_CONTEXT pIssuer,
                                              HCERTSTORE hPath);

struct TRV_CRL_CHECK_PARA {
    DWORD cbSize;
    PCCERT_CONTEXT pIssuerCert;  // the certificate's issuer, whose signature on it the caller
                                 // checked (required)
    DWORD cCrl;
    PCCRL_CONTEXT* rgpCrl;  // the CRLs to judge by, full and delta, in any order
    DWORD cCertStore;
    HCERTSTORE* rgCertStore;      // where CRL signers and the issuer's issuers may be found
    LPFILETIME pftTimeToUse;      // the time the status is asked for; null: now
    DWORD dwFlags;                // TRV_CRL_CHECK_*
    DWORD dwUrlRetrievalTimeout;  // milliseconds for every retrieval of the call; 0: configured
    PFN_TRV_CRL_ISSUER_PATH pfnIssuerPath;  // optional, asked only when a CRL is not the issuer's
    void* pvIssuerPathArg;
    // Optional: receives every CRL the verdict rests on (each scope's full CRL and the delta on
    // it, every CRL of a set for some reasons), so that the same verdict can be reached again.
    HCERTSTORE hVerdictCrlStore;
};
typedef TRV_CRL_CHECK_PARA* PTRV_CRL_CHECK_PARA;

struct TRV_CRL_CHECK_STATUS {
    DWORD cbSize;
    DWORD dwError;   // 0, CRYPT_E_REVOKED, or CRYPT_E_REVOCATION_OFFLINE: no usable CRL speaks
    DWORD dwReason;  // CRL_REASON_* when revoked
    PCCRL_CONTEXT pBaseCrlContext;   // the first full CRL of the verdict; the caller frees them
    PCCRL_CONTEXT pDeltaCrlContext;  // the delta applied to it, null when none
};
typedef TRV_CRL_CHECK_STATUS* PTRV_CRL_CHECK_STATUS;

extern "C" {

// The verdict CertVerifyRevocation reaches for pCert by the CRLs given alone (RFC 5280 6.3.3):
// each CRL is used only in scope (distribution point, reasons, certificate kinds, indirect CRLs
// and cRLIssuer), without unknown critical extensions, current at the time, signed by the issuer
// with cRLSign or by a CRL signer anchored in the issuer's path; in each scope the newest full
// CRL and the newest delta on it count; an entry dated by the time in any of them revokes; the
// CRLs for some reasons speak for the rest only together. TRUE when the check was made (the
// verdict in pStatus); FALSE with the last error for bad arguments.
BOOL WINAPI TrvVerifyRevocationByCrls(PCCERT_CONTEXT pCert, const TRV_CRL_CHECK_PARA* pPara,
                                      PTRV_CRL_CHECK_STATUS pStatus);

}  // extern "C"

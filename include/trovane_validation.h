// The chain policies of the library: the extra parameter and status structures of the signature,
// time-stamp signing and OCSP-signing policies, the four chain-policy callbacks and their
// registration with the platform's chain-policy machinery.
//
// Policy identifiers (passed as the policy OID of CertVerifyCertificateChainPolicy):
//   TRV_CERT_CHAIN_POLICY_SIGNATURE          signature (key usage, private-key usage period)
//   TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING  time-stamp signing (signature + id-kp-timeStamping)
//   TRV_CERT_CHAIN_POLICY_OCSP_SIGNING       OCSP signing (signature + CA or id-kp-OCSPSigning,
//                                            and the CertIDs the responder may sign)
// A callback returns TRUE when it could judge the chain (verdict in the status structures) and
// FALSE, with the last error set, when the check itself failed.
#pragma once

#include "capi/chain.h"
#include "capi/wincrypt.h"

#define TRV_CERT_CHAIN_POLICY_SIGNATURE "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}"
#define TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING "{AF74EE92-A059-492F-9B4B-EAD239B22A1B}"
#define TRV_CERT_CHAIN_POLICY_OCSP_SIGNING "{A4CC781E-04E9-425C-AAFD-1D74DA8DFAF6}"
#define TRV_CERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD "{C03D5610-26C8-4B6F-9549-245B5B3AB743}"

// Flags of the signature and time-stamp policies.
#define TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG 0x00010000  // no time for the key-usage period
#define TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG 0x00020000   // id-kp-timeStamping need not be sole
#define TRV_CHAIN_POLICY_TSP_EKU_NOT_CRITICAL_FLAG 0x00040000  // ... need not be critical

// Error bits of the extra statuses.
#define TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED 0x10  // a CertID this responder may not sign
#define TRV_SIGNATURE_KEY_USAGE_MISSING 0x20       // neither digitalSignature nor nonRepudiation
#define TRV_OCSP_SIGNING_EKU_MISSING 0x40          // not a CA and not valid for OCSPSigning

// One CertID of an OCSP response, as the platform's OCSP structures lay it out.
#ifndef TRV_OCSP_CERT_ID_DEFINED
#define TRV_OCSP_CERT_ID_DEFINED
struct OCSP_CERT_ID {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_HASH_BLOB IssuerNameHash;
    CRYPT_HASH_BLOB IssuerKeyHash;
    CRYPT_INTEGER_BLOB SerialNumber;
};
typedef OCSP_CERT_ID* POCSP_CERT_ID;
static_assert(sizeof(OCSP_CERT_ID) == 72, "OCSP_CERT_ID layout");
#endif

// pvExtraPolicyPara of the signature and time-stamp policies. A smaller cbSize is accepted, the
// fields beyond it are absent.
struct _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    LPFILETIME pKeyUsageVerifyTime;  // null: no time
};
// pvExtraPolicyStatus of the signature and time-stamp policies; cbSize must be 16.
struct _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;  // error bits, OR-ed
    LONG lChainIndex;
    LONG lElementIndex;
};

typedef BOOL(WINAPI* PFN_TRV_IS_OCSP_AUTHORIZED)(PCCERT_CONTEXT pCert);

// pvExtraPolicyPara of the OCSP-signing policy; at most 40 bytes, pfnIsOCSPAuthorized read only
// when cbSize covers it.
struct _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    LPFILETIME pKeyUsageVerifyTime;
    DWORD cCertId;
    POCSP_CERT_ID rgCertId;
    PFN_TRV_IS_OCSP_AUTHORIZED pfnIsOCSPAuthorized;
};
// pvExtraPolicyStatus of the OCSP-signing policy; cbSize must be 32.
struct _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    BOOL fOcspNoCheck;        // the responder certificate carries id-pkix-ocsp-nocheck
    DWORD* rgdwCertIdStatus;  // optional, cCertId entries: 1 when the responder may sign it
};

typedef _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
typedef _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS;
typedef _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA;
typedef _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS;

static_assert(sizeof(_TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA) == 16,
              "private-key usage period extra para layout");
static_assert(sizeof(_TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS) == 16,
              "private-key usage period extra status layout");
static_assert(sizeof(_TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA) == 40,
              "OCSP signing extra para layout");
static_assert(sizeof(_TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS) == 32,
              "OCSP signing extra status layout");

extern "C" {

// The chain-policy callbacks of the three identifiers above, in the platform's form
// (CertVerifyCertificateChainPolicy calls them once TrvRegisterChainPolicies installed them):
// pPolicyStatus->dwError receives the verdict (0, or the CERT_E_... code of the first failed
// check, lChainIndex and lElementIndex where it failed) and the extra status structure, when
// given, the error bits. CertDllVerifySignatureCertificateChainPolicy checks key usage and the
// private-key usage period; CertDllVerifyTimestampSigningCertificateChainPolicy adds
// id-kp-timeStamping; CertDllVerifyOCSPSigningCertificateChainPolicy checks an OCSP responder
// and the CertIDs it may answer for. FALSE with the last error when the check itself could not
// run: E_INVALIDARG for a missing or empty chain, ERROR_INVALID_PARAMETER (bare, not an HRESULT)
// for a status or extra structure of the wrong size. Nothing to free.
BOOL WINAPI CertDllVerifySignatureCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                         PCCERT_CHAIN_CONTEXT pChainContext,
                                                         PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                         PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
BOOL WINAPI CertDllVerifyTimestampSigningCertificateChainPolicy(
    LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
BOOL WINAPI CertDllVerifyOCSPSigningCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                           PCCERT_CHAIN_CONTEXT pChainContext,
                                                           PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                           PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// The basic-constraints check without a barrier: its exceptions reach the caller.
void BasicConstraintsImpl(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                          PCERT_CHAIN_POLICY_PARA pPolicyPara,
                          PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// Installs the three policies above in this process; later calls do nothing while they stay
// installed (after support_forget_process_state they are installed again). The engine calls it
// before its own policy checks; a host calls it before it uses the identifiers itself.
BOOL WINAPI TrvRegisterChainPolicies(void);

}  // extern "C"

// The basic-constraints policy, CA-only variant (numeric policy 5); exported with C++ linkage.
BOOL WINAPI CertDllVerifyBasicConstraintsCertificateChainPolicy(
    LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

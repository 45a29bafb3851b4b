// The chain policies of the library: the extra parameter and status structures of the OCSP-signing
// policy and the four chain-policy callbacks. The policy identifiers, the flags and extra
// structures of the signature and time-stamp policies and TrvRegisterChainPolicies, which
// installs the callbacks, come from trovane_chain_policies.h.
//
// A callback returns TRUE when it could judge the chain (verdict in the status structures) and
// FALSE, with the last error set, when the check itself failed.
#pragma once

#include "capi/chain.h"
#include "capi/wincrypt.h"
#include "trovane_chain_policies.h"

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

typedef _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA;
typedef _TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS;

static_assert(sizeof(_TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA) == 40,
              "OCSP signing extra para layout");
static_assert(sizeof(_TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS) == 32,
              "OCSP signing extra status layout");

extern "C" {

// The chain-policy callbacks of the three policy identifiers, in the platform's form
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

}  // extern "C"

// The basic-constraints policy, CA-only variant (numeric policy 5); exported with C++ linkage.
BOOL WINAPI CertDllVerifyBasicConstraintsCertificateChainPolicy(
    LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// The provider runtime's chain-policy helpers: the private-key usage period policy and the test
// of a certificate's application usage that the chain-policy callbacks of the system call.
#pragma once

#include "capi/chain.h"

// Extra parameters and status of the private-key usage period policy. A smaller parameter
// structure is accepted (the fields beyond it are absent); the status must be whole.
struct CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_PARA {
    DWORD cbSize;
    LPFILETIME pKeyUsageVerifyTime;  // null: no time to judge the period at
};
struct CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_STATUS {
    DWORD cbSize;
    DWORD dwError;  // KEY_USAGE_PERIOD_* bits
    LONG lChainIndex;
    LONG lElementIndex;
};
static_assert(sizeof(CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_PARA) == 16, "extra para layout");
static_assert(sizeof(CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_STATUS) == 16, "extra status layout");

// The time lies before the period, or after it.
#define KEY_USAGE_PERIOD_NOT_YET_VALID 0x1
#define KEY_USAGE_PERIOD_EXPIRED 0x2
// Flag of the policy: the caller has no time for the key usage; the period is not judged.
#define KEY_USAGE_PERIOD_NO_TIME_FLAG 0x10000

// Failure bits of IsValidByApplicationUsage (kept clear of the low bits the chain-policy
// callbacks use for findings of their own).
#define APP_USAGE_CHAIN_LACKS_USAGE 0x100
#define APP_USAGE_NO_EXTENSION 0x200
#define APP_USAGE_EXTENSION_LACKS_USAGE 0x400
#define APP_USAGE_NOT_CRITICAL 0x800
#define APP_USAGE_NOT_SOLE_USAGE 0x1000

extern "C" {

// Judges the private-key usage period (extension 2.5.29.16) of the end certificate of chain 0
// at *pKeyUsageVerifyTime. TRUE with the verdict in the status: CERT_E_EXPIRED with the indices
// of the end element, and the KEY_USAGE_PERIOD_* bits in the extra status; a malformed extension
// is CERT_E_MALFORMED. FALSE (last error 87) for structures of the wrong size.
BOOL WINAPI CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
    LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// Whether pCert may serve for usageOid: 0 when it may, else APP_USAGE_* bits. The four switches:
// soleUsage: the certificate's extended key usage must name usageOid and nothing else;
// critical: that extension must be critical;
// ownExtension: the certificate itself must carry the extension naming usageOid (an absent
//   extension, which allows any usage, is not enough);
// chainUsage: the chain element's application usage (null: any) must allow usageOid.
int WINAPI IsValidByApplicationUsage(PCCERT_CONTEXT pCert, PCERT_ENHKEY_USAGE pApplicationUsage,
                                     LPCSTR usageOid, int soleUsage, int critical, int ownExtension,
                                     int chainUsage);

}  // extern "C"

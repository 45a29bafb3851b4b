// The identifiers of the library's chain policies, the flags and extra structures of the
// signature and time-stamp policies, and their registration with the platform's chain-policy
// machinery: what a time-stamp, OCSP or signing-certificate check needs to run a policy, below
// the validation engine that implements them (trovane_validation.h re-exports this header with
// the callbacks and the OCSP-signing structures).
//
// Policy identifiers (passed as the policy OID of CertVerifyCertificateChainPolicy):
//   TRV_CERT_CHAIN_POLICY_SIGNATURE          signature (key usage, private-key usage period)
//   TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING  time-stamp signing (signature + id-kp-timeStamping)
//   TRV_CERT_CHAIN_POLICY_OCSP_SIGNING       OCSP signing (signature + CA or id-kp-OCSPSigning,
//                                            and the CertIDs the responder may sign)
#pragma once

#include "capi/wincrypt.h"

#define TRV_CERT_CHAIN_POLICY_SIGNATURE "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}"
#define TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING "{AF74EE92-A059-492F-9B4B-EAD239B22A1B}"
#define TRV_CERT_CHAIN_POLICY_OCSP_SIGNING "{A4CC781E-04E9-425C-AAFD-1D74DA8DFAF6}"
#define TRV_CERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD "{C03D5610-26C8-4B6F-9549-245B5B3AB743}"

// Flags of the signature and time-stamp policies.
#define TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG 0x00010000  // no time for the key-usage period
#define TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG 0x00020000   // id-kp-timeStamping need not be sole
#define TRV_CHAIN_POLICY_TSP_EKU_NOT_CRITICAL_FLAG 0x00040000  // ... need not be critical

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
typedef _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
typedef _TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS;
static_assert(sizeof(_TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA) == 16,
              "private-key usage period extra para layout");
static_assert(sizeof(_TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS) == 16,
              "private-key usage period extra status layout");

extern "C" {

// Installs the signature, time-stamp signing and OCSP signing policies in this process; later
// calls do nothing while they stay installed (after support_forget_process_state they are
// installed again). The engine calls it before its own policy checks, and the time-stamp and OCSP
// clients through the installer the engine hands them at the library's start; a host calls it
// before it uses the identifiers itself. FALSE with the last error when the platform refused the
// installation.
BOOL WINAPI TrvRegisterChainPolicies(void);

}  // extern "C"

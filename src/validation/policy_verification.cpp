/*
 * Checks a built certificate chain against a named chain policy and reports the outcome as an
 * HRESULT. The base class makes the platform call and gets the policy's extra parameters and the
 * reading of its extra status from separate methods. The timestamp and signature classes choose
 * the policy and supply the key usage time through a structure that points into the object itself,
 * so each copy must set that pointer anew.
 */
#include "validation/policy_verification.h"

#include "validation/trace.h"

namespace {

// A returned code as an HRESULT: 0 and HRESULTs as they are, a Win32 code as 0x8007xxxx.
HRESULT AsHresult(DWORD code) {
    // The macro leaves zero and negative values alone: 0x800B0101 stays as it is, while 5 becomes
    // 0x80070005.
    return HRESULT_FROM_WIN32(code);
}

}  // namespace

HRESULT CChainPolicyVerification::verifyTime(FILETIME t) {
    VTRACE("#start#\n");
    m_verificationTime = t;
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CChainPolicyVerification::chainContext(const CERT_CHAIN_CONTEXT* chain) {
    VTRACE("#start#\n");
    VTRACE("Policy = %s\n", m_policy.c_str());
    // Registration comes before the verify call, which looks the policy up by name.
    TrvRegisterChainPolicies();
    CERT_CHAIN_POLICY_PARA para = {sizeof(CERT_CHAIN_POLICY_PARA), m_flags, extraPara()};
    if (keyUsageVerifyTimeIsUnknown()) {
        // Set in the local structure only, so m_flags stays as the constructor received it.
        para.dwFlags |= TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG;
    }
    CERT_CHAIN_POLICY_STATUS status = {sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, extraStatus()};
    // FALSE means the policy could not be checked at all. A chain that breaks the policy still
    // gives TRUE, with the reason in status.dwError, so both must be tested.
    if (!CertVerifyCertificateChainPolicy(m_policy.c_str(), chain, &para, &status)) {
        HRESULT hr = Trovane::PKI::LastErrorAsFailure();
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("CertVerifyCertificateChainPolicy()\n");
        return hr;
    }
    if (status.dwError != 0) {
        HRESULT hr = AsHresult(status.dwError);
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("status.dwError\n");
        return hr;
    }
    HRESULT e = verifyExtraStatus(status.pvExtraPolicyStatus);
    if (e != 0) {
        HRESULT hr = AsHresult(static_cast<DWORD>(e));
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("dwExtraError\n");
        return hr;
    }
    VTRACE("#success#\n");
    return S_OK;
}

CTspPolicyVerification::CTspPolicyVerification(unsigned int flags, const FILETIME& stampTime)
    : CChainPolicyVerification(TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING, flags),
      m_stampTime(stampTime) {
    m_extraPara.cbSize = sizeof(m_extraPara);
    m_extraPara.pKeyUsageVerifyTime = &m_stampTime;
}

CTspPolicyVerification::CTspPolicyVerification(const CTspPolicyVerification& other)
    : CChainPolicyVerification(other), m_stampTime(other.m_stampTime) {
    m_extraPara.cbSize = sizeof(m_extraPara);
    m_extraPara.pKeyUsageVerifyTime = &m_stampTime;  // our own copy, never the original's
}

CSignaturePolicyVerification::CSignaturePolicyVerification(unsigned int flags,
                                                           const FILETIME* keyUsageTime)
    : CChainPolicyVerification(TRV_CERT_CHAIN_POLICY_SIGNATURE, flags),
      m_keyUsageTimeUnknown(keyUsageTime == nullptr),
      m_keyUsageTime(keyUsageTime != nullptr ? *keyUsageTime : FILETIME{0, 0}) {
    extraPara();
}

CSignaturePolicyVerification::CSignaturePolicyVerification(
    const CSignaturePolicyVerification& other)
    : CChainPolicyVerification(other),
      m_keyUsageTimeUnknown(other.m_keyUsageTimeUnknown),
      m_keyUsageTime(other.m_keyUsageTime) {
    // Points m_extraPara at this object's own time; a pointer copied from other would dangle once
    // other is gone.
    extraPara();
}

void* CSignaturePolicyVerification::extraPara() {
    m_extraPara.cbSize = sizeof(m_extraPara);
    // An unknown time is passed as null, because the zero FILETIME stored in its place would read
    // as a date in 1601.
    m_extraPara.pKeyUsageVerifyTime = m_keyUsageTimeUnknown ? nullptr : &m_keyUsageTime;
    return &m_extraPara;
}

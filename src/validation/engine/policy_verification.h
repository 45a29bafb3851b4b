// Chain observers that judge the whole chain under one of the library's chain policies when they
// receive the chain context: signature (signer's chain) and time-stamp signing (a time-stamping
// authority's chain).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ocsp/ocsp_client.h"
#include "support/work.h"
#include "trovane_validation.h"
#include "validation/engine/interfaces.h"
#include "validation/private.h"

#if TRV_WORK_COUNTERS
// Drops the extension readings the chain policies keep on this thread, so that a test counts the
// decodes of certificates read before.
void ChainPolicyForgetExtensionReadings();
#endif

class CChainPolicyVerification : public IChainObserver {
public:
    // policy: one of the library's policy names, a literal that outlives every observer.
    CChainPolicyVerification(const char* policy, unsigned int flags)
        : m_policy(policy), m_flags(flags) {}

    CChainPolicyVerification* clone() const override = 0;
    HRESULT verifyTime(FILETIME t) override;
    HRESULT chainContext(const CERT_CHAIN_CONTEXT* chain) override;

    // The structures passed as pvExtraPolicyPara / pvExtraPolicyStatus (null: none).
    virtual void* extraPara() { return nullptr; }
    virtual void* extraStatus() { return nullptr; }
    // Judges the extra status after the policy call.
    virtual HRESULT verifyExtraStatus(void*) { return S_OK; }
    // True adds TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG to the flags of the call.
    virtual bool keyUsageVerifyTimeIsUnknown() { return false; }

    const char* policy() const { return m_policy; }
    unsigned int flags() const { return m_flags; }

protected:
    const char* m_policy;
    unsigned int m_flags;
    FILETIME m_verificationTime = {0, 0};
};

// The time-stamp signing policy with the stamp time as key-usage time.
class CTspPolicyVerification : public CChainPolicyVerification {
public:
    CTspPolicyVerification(unsigned int flags, const FILETIME& stampTime);
    CTspPolicyVerification(const CTspPolicyVerification& other);
    CTspPolicyVerification& operator=(const CTspPolicyVerification&) = delete;
    CTspPolicyVerification* clone() const override { return new CTspPolicyVerification(*this); }
    void* extraPara() override { return &m_extraPara; }

private:
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA m_extraPara;
    FILETIME m_stampTime;
};

// The signature policy with the signer's key-usage time, or with none (then the call carries
// TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG and no time).
class CSignaturePolicyVerification : public CChainPolicyVerification {
public:
    CSignaturePolicyVerification(unsigned int flags, const FILETIME* keyUsageTime);
    CSignaturePolicyVerification(const CSignaturePolicyVerification& other);
    CSignaturePolicyVerification& operator=(const CSignaturePolicyVerification&) = delete;
    CSignaturePolicyVerification* clone() const override {
        return new CSignaturePolicyVerification(*this);
    }
    void* extraPara() override;
    bool keyUsageVerifyTimeIsUnknown() override { return m_keyUsageTimeUnknown; }

private:
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA m_extraPara;
    bool m_keyUsageTimeUnknown;
    FILETIME m_keyUsageTime;
};

// The OCSP-signing policy over a responder's chain, with the CertID of the single response the
// responder vouches for; after the policy, that single response must be acceptable from it.
class COcspPolicyVerification : public CChainPolicyVerification {
public:
    COcspPolicyVerification(bool noCheckRequired,
                            const Trovane::PKI::OCSP::Client::CResponse& response,
                            unsigned long index, bool authorizedPolicy);
    // Shares the status array of other, which must outlive the copy.
    COcspPolicyVerification(const COcspPolicyVerification& other);
    COcspPolicyVerification& operator=(const COcspPolicyVerification&) = delete;
    ~COcspPolicyVerification() override;

    COcspPolicyVerification* clone() const override { return new COcspPolicyVerification(*this); }
    void* extraPara() override;
    void* extraStatus() override;
    HRESULT verifyExtraStatus(void* extraStatus) override;

private:
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA m_extraPara;
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS m_extraStatus;
    bool m_noCheckRequired;
    // The one CertID asked about, held by the response (as m_response is by the caller), and its
    // record for the policy, made once.
    const Trovane::PKI::OCSP::CCertID* m_certId;
    const Trovane::PKI::OCSP::Client::CResponse* m_response;
    OCSP_CERT_ID m_record{};
    Trovane::CBlob m_serial;
    bool m_recorded = false;
    // The policy's status word for the CertID: this object's own, or the original's in a copy.
    DWORD m_ownStatus = 0;
    DWORD* m_status;
    bool m_authorizedPolicy;
};

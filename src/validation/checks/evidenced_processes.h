// The validation against the evidence a signature carries, put together from the checks: the
// trust-point check and the factory of the signer's, the time-stamping authorities' and the OCSP
// responders' processes.
#pragma once

#include <list>
#include <memory>
#include <optional>

#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

// The root of the chain must be one of the trust points and the end certificate must carry an
// extended key usage that trust point is trusted for. A one-element chain is its own root and
// is checked the same way.
class CTrustPointEkuVerification : public IChainObserver {
public:
    explicit CTrustPointEkuVerification(const std::list<SignaturePolicy::TrustPoint>& points)
        : trustPoints(points) {}

    CTrustPointEkuVerification* clone() const override;
    HRESULT firstElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                         unsigned int elementIndex, unsigned int chainIndex) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT* element, unsigned int elementIndex,
                        unsigned int chainIndex) override;
    HRESULT ekuCheck(const SignaturePolicy::TrustPoint& trustPoint);

    std::list<SignaturePolicy::TrustPoint> trustPoints;
    CERT_CHAIN_ELEMENT* endElement = nullptr;

private:
    HRESULT checkRoot(CERT_CHAIN_ELEMENT* root);
};

class CChainValidationProcess;

// The processes of the evidenced validation under a signature policy: the signer's chain, the
// chains of time-stamping authorities and, through the builders, those of OCSP responders. Their
// sources answer from the signature's own evidence and their sinks only check against it. The
// factory must outlive every process and builder made from it; the policy must outlive it.
class CCadesEvidencedChainValidation {
public:
    CCadesEvidencedChainValidation(SignaturePolicy& policy, const Trovane::CDateTime* stampTime,
                                   long stampAccuracy, const Trovane::CDateTime* keyUsageTime);
    ~CCadesEvidencedChainValidation();
    CCadesEvidencedChainValidation(const CCadesEvidencedChainValidation&) = delete;
    CCadesEvidencedChainValidation& operator=(const CCadesEvidencedChainValidation&) = delete;

    std::unique_ptr<CChainValidationProcess> endUserValidation(IEvidenceSource& source,
                                                               IEvidenceSink& sink, bool timeSync,
                                                               bool requestFlag);
    std::unique_ptr<CChainValidationProcess> tspValidation(IEvidenceSource& source,
                                                           IEvidenceSink& sink, FILETIME* stampTime,
                                                           bool timeSync, bool requestFlag);
    std::unique_ptr<CChainValidationProcess> createProcess(
        IEvidenceSource& source, IEvidenceSink& sink,
        const std::list<SignaturePolicy::TrustPoint>& trustPoints,
        SignaturePolicy::RevocationReq endCertificateRequirement,
        SignaturePolicy::RevocationReq caRequirement, bool authorizedPolicy, bool timeSync,
        bool requestFlag);

    class COcspValidationProcessBuilder : public IChainValidationProcessBuilder {
    public:
        explicit COcspValidationProcessBuilder(CCadesEvidencedChainValidation* owner)
            : m_owner(owner) {}
        COcspValidationProcessBuilder* clone() const override {
            return new COcspValidationProcessBuilder(m_owner);
        }
        std::unique_ptr<CChainValidationProcess> buildProcess(IEvidenceSource& source,
                                                              IEvidenceSink& sink,
                                                              bool requestFlag) override;

    private:
        CCadesEvidencedChainValidation* m_owner;
    };

    class CTspValidationProcessBuilder : public ITSPChainValidationProcessBuilder {
    public:
        explicit CTspValidationProcessBuilder(CCadesEvidencedChainValidation* owner)
            : m_owner(owner) {}
        CTspValidationProcessBuilder* clone() const override {
            return new CTspValidationProcessBuilder(m_owner);
        }
        std::unique_ptr<CChainValidationProcess> buildProcess(IEvidenceSource& source,
                                                              IEvidenceSink& sink,
                                                              bool requestFlag) override;
        void put_stampTime(FILETIME* stampTime) override { m_stampTime = *stampTime; }

    private:
        CCadesEvidencedChainValidation* m_owner;
        FILETIME m_stampTime = {0, 0};
    };

private:
    SignaturePolicy* m_policy;
    std::optional<Trovane::CDateTime> m_stampTime;
    long m_stampAccuracy;
    std::optional<Trovane::CDateTime> m_keyUsageTime;
    // The builder of responders' processes every OCSP check of this factory's processes uses.
    COcspValidationProcessBuilder m_responders{this};
};

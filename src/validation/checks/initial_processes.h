// The processes of the initial validation, put together from the checks.
#pragma once

#include <memory>
#include <optional>

#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

class CChainValidationProcess;

// The processes of the initial validation: the signer's chain (OCSP for the end certificate,
// OCSP then CRL for the CAs, signature policy), a time-stamping authority's chain with or without
// a check of its own certificate (time-stamp signing policy), and, through the builders, the
// chains of OCSP responders and of time-stamping authorities met by the checks. The factory must
// outlive every process and builder made from it.
class CCadesInitialChainValidation {
public:
    CCadesInitialChainValidation(const Trovane::CDateTime* keyUsageTime,
                                 const Trovane::CDateTime* stampTime, long stampAccuracy,
                                 bool authorizedPolicy, unsigned int addressCount,
                                 const wchar_t** addresses);
    ~CCadesInitialChainValidation();
    CCadesInitialChainValidation(const CCadesInitialChainValidation&) = delete;
    CCadesInitialChainValidation& operator=(const CCadesInitialChainValidation&) = delete;

    std::unique_ptr<CChainValidationProcess> endUserValidation(IEvidenceSource& source,
                                                               IEvidenceSink& sink,
                                                               bool requestFlag);
    std::unique_ptr<CChainValidationProcess> tspValidation(IEvidenceSource& source,
                                                           IEvidenceSink& sink, FILETIME* stampTime,
                                                           bool requestFlag);
    std::unique_ptr<CChainValidationProcess> tspValidationRevCheck(IEvidenceSource& source,
                                                                   IEvidenceSink& sink,
                                                                   FILETIME* stampTime,
                                                                   bool requestFlag);
    std::unique_ptr<CChainValidationProcess> createProcess(
        IEvidenceSource& source, IEvidenceSink& sink,
        SignaturePolicy::RevocationReq endCertificateRequirement,
        SignaturePolicy::RevocationReq caRequirement, bool authorizedPolicy, bool requestFlag);

    class COcspValidationProcessBuilder : public IChainValidationProcessBuilder {
    public:
        explicit COcspValidationProcessBuilder(CCadesInitialChainValidation* owner)
            : m_owner(owner) {}
        COcspValidationProcessBuilder* clone() const override {
            return new COcspValidationProcessBuilder(m_owner);
        }
        std::unique_ptr<CChainValidationProcess> buildProcess(IEvidenceSource& source,
                                                              IEvidenceSink& sink,
                                                              bool requestFlag) override;

    private:
        CCadesInitialChainValidation* m_owner;
    };

    class CTspValidationProcessBuilder : public ITSPChainValidationProcessBuilder {
    public:
        explicit CTspValidationProcessBuilder(CCadesInitialChainValidation* owner)
            : m_owner(owner) {}
        // The stamp time is not copied: a clone needs put_stampTime again.
        CTspValidationProcessBuilder* clone() const override {
            return new CTspValidationProcessBuilder(m_owner);
        }
        std::unique_ptr<CChainValidationProcess> buildProcess(IEvidenceSource& source,
                                                              IEvidenceSink& sink,
                                                              bool requestFlag) override;
        void put_stampTime(FILETIME* stampTime) override { m_stampTime = *stampTime; }

    private:
        CCadesInitialChainValidation* m_owner;
        FILETIME m_stampTime = {0, 0};
    };

private:
    std::optional<Trovane::CDateTime> m_keyUsageTime;
    std::optional<Trovane::CDateTime> m_stampTime;
    long m_stampAccuracy;
    bool m_authorizedPolicy;
    unsigned int m_addressCount;
    const wchar_t** m_addresses;
    // The builder of responders' processes every OCSP check of this factory's processes uses.
    COcspValidationProcessBuilder m_responders{this};
};

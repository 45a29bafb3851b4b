// Validation against the evidence a signature carries: the evidence source restricted to the
// signature's certificates, CRLs and OCSP responses, the sink that refuses anything a validation
// used but the signature does not carry or reference, and the trust-point check.
#pragma once

#include <list>
#include <memory>
#include <optional>

#include "asn1/signing_cert_id.h"
#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/referenced.h"
#include "validation/private.h"

// V = valuesRequired, R = refsRequired of the referenced data. With V or R set nothing is
// downloaded and only stored evidence counts.
class CEvidencedValidation : public IEvidenceSource {
public:
    CEvidencedValidation() = default;
    CEvidencedValidation(const CEvidencedValidation&) = default;
    CEvidencedValidation& operator=(const CEvidencedValidation&) = delete;

    CEvidencedValidation* clone() const override { return new CEvidencedValidation(*this); }
    // A restricted engine; a failed creation raises (never the unrestricted default engine).
    HCERTCHAINENGINE chainEngine() override;
    // One engine for this source's builds and its clones', made again when a store it restricts
    // to is another one (the referenced data's stores, filled in as a validation goes on).
    std::shared_ptr<void> buildEngine() override;
    ATL2::CCertStore store() override;
    ATL2::CCertStore crlStore() override;
    bool isDownloadAllowed() override;
    bool useStoreOnly() override;
    unsigned int getFlags() override { return flags; }
    std::list<Trovane::PKI::OCSP::Client::CResponse> findOcsp(ATL2::CCertContext& certificate,
                                                              const CERT_CONTEXT* issuer) override;
    // The referenced responses themselves: what a check finds on one (its responder) stays
    // with it for the next check of this verification.
    std::vector<const Trovane::PKI::OCSP::Client::CResponse*> ocspAtHand(
        ATL2::CCertContext& certificate, const CERT_CONTEXT* issuer,
        std::list<Trovane::PKI::OCSP::Client::CResponse>& kept) override;
    // E_UNEXPECTED when downloads are forbidden.
    _CADES_PROXY_PARA* ocspProxyPara() override;
    Trovane::PKI::ICertListStorer* context() override { return &certListStorer; }
    void putAdditionalStore(ATL2::CCertStore& store) override;
    IEvidenceSource* create() override { return clone(); }
    bool answersFromEvidence() override { return true; }

    ReferencedValidationData* referencedData = nullptr;
    HCRYPTMSG message = nullptr;
    ATL2::CCertStore additionalStore;
    _CADES_PROXY_PARA* proxyPara = nullptr;
    Trovane::PKI::ContextCertListStorer certListStorer;
    unsigned int flags = 0;

private:
    // The collection store() answers with, made once for this source and its clones: a view of
    // its member stores, it holds what they hold whenever it is read.
    struct Collection {
        ATL2::CCertStore store;
        HCERTSTORE allCerts = nullptr;
        HCERTSTORE additional = nullptr;
        // The same for crlStore(), over the referenced certificates too.
        ATL2::CCertStore crls;
        HCERTSTORE crlAllCerts = nullptr;
        HCERTSTORE crlAdditional = nullptr;
        HCERTSTORE crlReferenced = nullptr;
        // The engine buildEngine() answers with, and what it was made from.
        std::shared_ptr<void> engine;
        const ReferencedValidationData* engineData = nullptr;
        bool engineTrustPoints = false;
        HCERTSTORE engineRoot = nullptr;
        HCERTSTORE engineOther = nullptr;
    };

    ATL2::CCertStore makeCollection();

    std::shared_ptr<Collection> m_collection = std::make_shared<Collection>();
};

class CEvidenceMatch : public IEvidenceSink {
public:
    explicit CEvidenceMatch(ReferencedValidationData* data) : referencedData(data) {}

    CEvidenceMatch* clone() const override { return new CEvidenceMatch(referencedData); }
    HRESULT firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned int,
                         unsigned int) override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned int,
                          unsigned int) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT* e, unsigned int, unsigned int) override;
    HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse& response,
                               const CERT_CONTEXT* certificate) override;
    HRESULT appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* certificate) override;
    std::unique_ptr<CEvidencePoolToken> extractEvidencePool() override;
    void appendEvidencePool(std::unique_ptr<CEvidencePoolToken> pool) override;
    CEvidenceMatch* create() override { return clone(); }

    // 0 when the certificate is carried (or referenced) as the requirements ask.
    HRESULT checkCertificate(const CERT_CONTEXT* certificate);

    ReferencedValidationData* referencedData;
};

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
// chains of time-stamping authorities and, through the builders, those of OCSP responders. The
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
        const CCadesEvidencedChainValidation* owner() const { return m_owner; }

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

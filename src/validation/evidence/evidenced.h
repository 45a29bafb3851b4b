// Validation against the evidence a signature carries: the evidence source restricted to the
// signature's certificates, CRLs and OCSP responses, and the sink that refuses anything a
// validation used but the signature does not carry or reference.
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

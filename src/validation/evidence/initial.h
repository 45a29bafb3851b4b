// The initial validation: the evidence source used while signing and enhancing, which may go to
// the network and trusts the roots the caller names (or the platform's), and the factory of the
// processes for the signer's and the time-stamping authorities' chains.
#pragma once

#include <list>
#include <memory>
#include <optional>

#include "asn1/signing_cert_id.h"
#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

class CInitialValidation : public IEvidenceSource {
public:
    // message: the signed message whose certificates and CRLs serve the CRL store (may be null).
    // additionalCrlStore and rootStore may be null or empty; a root store with a handle holds the
    // only trust anchors. ocspResponses: responses already known (may be null), not owned.
    CInitialValidation(void* message, ATL2::CCertStore& store, _CADES_PROXY_PARA* proxySettings,
                       ATL2::CCertStore* additionalCrlStore,
                       std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses,
                       ATL2::CCertStore* rootStore, unsigned int flags);
    CInitialValidation(const CInitialValidation&) = default;
    CInitialValidation& operator=(const CInitialValidation&) = delete;

    CInitialValidation* clone() const override { return new CInitialValidation(*this); }
    HCERTCHAINENGINE chainEngine() override;
    ATL2::CCertStore store() override { return m_store; }
    ATL2::CCertStore crlStore() override;
    bool isDownloadAllowed() override { return true; }
    bool useStoreOnly() override { return false; }
    unsigned int getFlags() override { return m_flags; }
    std::list<Trovane::PKI::OCSP::Client::CResponse> findOcsp(ATL2::CCertContext& certificate,
                                                              const CERT_CONTEXT* issuer) override;
    _CADES_PROXY_PARA* ocspProxyPara() override { return m_proxy; }
    Trovane::PKI::ICertListStorer* context() override { return &m_context; }
    void putAdditionalStore(ATL2::CCertStore& store) override;
    IEvidenceSource* create() override { return clone(); }

private:
    void* m_message;
    ATL2::CCertStore m_store;
    _CADES_PROXY_PARA* m_proxy;
    ATL2::CCertStore m_crlStore;
    ATL2::CCertStore m_rootStore;
    ATL2::CCertStore m_additionalCrlStore;
    std::list<Trovane::PKI::OCSP::Client::CResponse>* m_ocspResponses;
    Trovane::PKI::ContextCertListStorer m_context;
    unsigned int m_flags;
};

// A collection of the message's store (when a message is given and its store opens), the current
// user's "CA" store (when it opens) and store.
ATL2::CCertStore BuildCrlStore(void* message, ATL2::CCertStore& store);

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

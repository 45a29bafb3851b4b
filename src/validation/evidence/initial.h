// The initial validation: the evidence source used while signing and enhancing, which may go to
// the network and trusts the roots the caller names (or the platform's).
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

// The interfaces the chain validation engine is assembled from. A validation process builds a
// chain and hands it, element by element, to chain observers; revocation observers ask
// revocation checkers; every check takes its inputs from an evidence source and reports the
// evidence it used to an evidence sink; process builders start nested validations (OCSP
// responders, time-stamping authorities).
//
// Results are HRESULTs: 0 goes on, anything else stops the walk that called it and becomes its
// result. Errors that are not results travel as ATL::CAtlException. clone() gives a new heap
// object owned by the caller; whoever keeps an interface beyond a call keeps a clone of it.
// Sinks that collect evidence are the exception: their clones share the one collection. So are
// the revocation checkers of a process: they use its source and sink (and its factory's builder),
// which outlive the process.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "capi/chain.h"
#include "common/atl2.h"
#include "validation/private.h"

struct _CADES_PROXY_PARA;

namespace Trovane {
namespace PKI {
class ICertListStorer;
namespace OCSP {
namespace Client {
class CResponse;
}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

class CChainValidationProcess;

// What a sink collected, handed to another sink of the same family; opaque to everyone else.
class CEvidencePoolToken {
public:
    virtual ~CEvidencePoolToken() = default;
};

class IClonable {
public:
    virtual IClonable* clone() const = 0;

protected:
    ~IClonable() = default;
};

// Every notification does nothing and returns 0 unless overridden.
class IChainObserver : public IClonable {
public:
    IChainObserver* clone() const override = 0;
    virtual HRESULT verifyTime(FILETIME verificationTime);
    virtual HRESULT evidenceVerifyTime(FILETIME evidenceVerificationTime);
    virtual HRESULT chainContext(const CERT_CHAIN_CONTEXT* context);
    virtual HRESULT chain(CERT_SIMPLE_CHAIN* chain, unsigned int chainIndex);
    virtual HRESULT firstElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                                 unsigned int elementIndex, unsigned int chainIndex);
    virtual HRESULT middleElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                                  unsigned int elementIndex, unsigned int chainIndex);
    virtual HRESULT lastElement(CERT_CHAIN_ELEMENT* element, unsigned int elementIndex,
                                unsigned int chainIndex);
    virtual HRESULT lowerQualityChainContext(const CERT_CHAIN_CONTEXT* context,
                                             unsigned int contextIndex);
    virtual HRESULT lowerQualityChain(CERT_SIMPLE_CHAIN* chain, unsigned int chainIndex,
                                      unsigned int contextIndex);
    virtual HRESULT firstLowerQualityElement(CERT_CHAIN_ELEMENT* element,
                                             CERT_CHAIN_ELEMENT* issuerElement,
                                             unsigned int elementIndex, unsigned int chainIndex,
                                             unsigned int contextIndex);
    virtual HRESULT middleLowerQualityElement(CERT_CHAIN_ELEMENT* element,
                                              CERT_CHAIN_ELEMENT* issuerElement,
                                              unsigned int elementIndex, unsigned int chainIndex,
                                              unsigned int contextIndex);
    virtual HRESULT lastLowerQualityElement(CERT_CHAIN_ELEMENT* element, unsigned int elementIndex,
                                            unsigned int chainIndex, unsigned int contextIndex);
    virtual ~IChainObserver() = default;
};

class IEvidenceSink : public IChainObserver {
public:
    IEvidenceSink* clone() const override = 0;
    // An OCSP response that proved the status of certificate.
    virtual HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse& response,
                                       const CERT_CONTEXT* certificate) = 0;
    // A CRL that proved the status of certificate.
    virtual HRESULT appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* certificate) = 0;
    // A copy of what the sink collected; null from a sink that collects nothing.
    virtual std::unique_ptr<CEvidencePoolToken> extractEvidencePool() = 0;
    // Merges a pool of another sink of the same kind; the pool is consumed, null is ignored.
    virtual void appendEvidencePool(std::unique_ptr<CEvidencePoolToken> pool) = 0;
    // A new, empty sink of the same kind and configuration (for a nested validation).
    virtual IEvidenceSink* create() = 0;
    ~IEvidenceSink() override = default;
};

class IEvidenceSource : public IClonable {
public:
    IEvidenceSource* clone() const override = 0;
    // A new engine for one chain build, freed by the caller; null: the default engine.
    virtual HCERTCHAINENGINE chainEngine() = 0;
    // The engine of a chain build, held while the build needs it: by default a new one each time;
    // a source may hand the same one to its builds (and its clones') while what made it stands.
    virtual std::shared_ptr<void> buildEngine() {
        return std::shared_ptr<void>(chainEngine(), [](void* engine) {
            if (engine != nullptr) {
                CertFreeCertificateChainEngine(engine);
            }
        });
    }
    // The additional store searched while building chains.
    virtual ATL2::CCertStore store() = 0;
    // The store in which CRL checks look for CRLs.
    virtual ATL2::CCertStore crlStore() = 0;
    virtual bool isDownloadAllowed() = 0;
    // Only stored evidence: no CRL of the chain element, no download.
    virtual bool useStoreOnly() = 0;
    virtual unsigned int getFlags() = 0;
    // Copies of the known OCSP responses with a single response for certificate.
    virtual std::list<Trovane::PKI::OCSP::Client::CResponse> findOcsp(
        ATL2::CCertContext& certificate, const CERT_CONTEXT* issuer) = 0;
    // The same responses in the same order, read where they are held while the check reads
    // them: by the source itself, or (by default) by kept, filled from findOcsp.
    virtual std::vector<const Trovane::PKI::OCSP::Client::CResponse*> ocspAtHand(
        ATL2::CCertContext& certificate, const CERT_CONTEXT* issuer,
        std::list<Trovane::PKI::OCSP::Client::CResponse>& kept);
    // The proxy settings of OCSP requests, or null; not owned by the caller.
    virtual _CADES_PROXY_PARA* ocspProxyPara() = 0;
    // The thumbprints of the certificates whose status is under check; owned by the source.
    virtual Trovane::PKI::ICertListStorer* context() = 0;
    virtual void putAdditionalStore(ATL2::CCertStore& store) = 0;
    // A new source with the same inputs, for a nested validation.
    virtual IEvidenceSource* create() = 0;
    // Whether what the source holds is a signature's own evidence, which answers before any
    // request is made; a source that gathers fresh evidence asks first.
    virtual bool answersFromEvidence() { return false; }
    virtual ~IEvidenceSource() = default;
};

class IRevocationChecker : public IClonable {
public:
    IRevocationChecker* clone() const override = 0;
    // 0: not revoked (evidence handed to the checker's sink); CERT_E_REVOKED; else no answer.
    virtual HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                    FILETIME verificationTime,
                                    FILETIME evidenceVerificationTime) = 0;
    // As checkRevocation from what the source already holds, never from a request; no answer
    // (CERT_E_REVOCATION_FAILURE) where that settles nothing or the source gathers fresh evidence.
    virtual HRESULT checkRevocationAtHand(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME,
                                          FILETIME) {
        return CERT_E_REVOCATION_FAILURE;
    }
    // Whether what the source holds of the signature's own evidence shows the certificate revoked,
    // verified as checkRevocation would; nothing is requested and nothing reaches the sink.
    virtual bool revokedAtHand(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME, FILETIME) {
        return false;
    }
    virtual ~IRevocationChecker() = default;
};

class IChainValidationProcessBuilder : public IClonable {
public:
    IChainValidationProcessBuilder* clone() const override = 0;
    // A ready process over source and sink, held, not copied: both must outlive the process.
    virtual std::unique_ptr<CChainValidationProcess> buildProcess(IEvidenceSource& source,
                                                                  IEvidenceSink& sink,
                                                                  bool requestFlag) = 0;
    virtual ~IChainValidationProcessBuilder() = default;
};

class ITSPChainValidationProcessBuilder : public IChainValidationProcessBuilder {
public:
    ITSPChainValidationProcessBuilder* clone() const override = 0;
    // The time of the time-stamp whose authority the next buildProcess validates (copied).
    virtual void put_stampTime(FILETIME* stampTime) = 0;
    ~ITSPChainValidationProcessBuilder() override = default;
};

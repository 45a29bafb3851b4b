// The evidence a validation used (certificates, CRLs, OCSP responses) collected for one hash
// algorithm, with one reference entry per certificate pairing its identifier with the reference
// to the evidence that proved its status; and the sinks that fill it during a validation.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "validation/engine/interfaces.h"
#include "validation/evidence/cades_refs.h"
#include "validation/private.h"

class CValidationData {
public:
    explicit CValidationData(const char* hashOid);
    CValidationData(const CValidationData&) = default;
    CValidationData& operator=(const CValidationData&) = delete;

    // Adds a certificate met in a chain (once, by its identifier). Null or empty: E_INVALIDARG.
    void addCertificate(const CERT_CONTEXT* certificate);
    void addCertificate(const Trovane::CBlob& certificate);
    // The OCSP response (its encoded OCSPResponse, status successful) that proved certificate's
    // status: its BasicOCSPResponse without the responder's certificates is kept and referenced.
    void addOcspResponseEvidence(const Trovane::CBlob& encodedOcspResponse,
                                 const CERT_CONTEXT* certificate);
    // The same for a response of the OCSP client (status successful, else E_INVALIDARG).
    void addRevocationEvidence(const Trovane::PKI::OCSP::Client::CResponse& ocspResponse,
                               const CERT_CONTEXT* certificate);
    // The CRL that proved certificate's status.
    void addRevocationEvidence(const CRL_CONTEXT* crl, const CERT_CONTEXT* certificate);
    // Replaces the reference of certificate's entry (or appends an entry).
    void AddRefListElement(const CERT_CONTEXT* certificate,
                           const Trovane::PKI::CAdES::CCrlOcspRef& ref);
    void AddRefListElement(const Trovane::ASN1::COtherCertID& id,
                           const Trovane::PKI::CAdES::CCrlOcspRef& ref);
    // Merges another collection of the same hash algorithm (else E_UNEXPECTED); entries met
    // first keep their references.
    void append(const CValidationData& other);

    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs() const;
    Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs() const;

    const Trovane::CBlobList& certificates() const { return m_certificates; }
    const Trovane::CBlobList& crls() const { return m_crls; }
    const Trovane::CBlobList& ocspResponses() const { return m_ocspResponses; }
    const std::string& hashOid() const { return m_hashOid; }

private:
    Trovane::ASN1::COtherCertID idOf(const Trovane::CBlob& certificate) const;

    std::list<std::pair<Trovane::ASN1::COtherCertID, Trovane::PKI::CAdES::CCrlOcspRef>> m_refs;
    Trovane::CBlobList m_certificates;
    Trovane::CBlobList m_crls;
    Trovane::CBlobList m_ocspResponses;
    std::string m_hashOid;
};

// The BasicOCSPResponse inside an encoded OCSPResponse; CRYPT_E_BAD_MSG when it has none.
Trovane::CBlob ExctractEncodedBasicOCSPResponse(const Trovane::CBlob& ocspResponse);
// A CrlOcspRef naming one OCSP response: its responder, producedAt and hash of basicResponse.
Trovane::PKI::CAdES::CCrlOcspRef CrlOcspRefFromOcspResponse(const Trovane::CBlob& basicResponse,
                                                            const std::string& hashOid);
// The CrlValidatedID of a CRL: issuer, thisUpdate, CRL number when present, hash.
Trovane::PKI::CAdES::CCrlValidatedID MakeCRLValidatedIDFromCRLContext(const CRL_CONTEXT* crl,
                                                                      const char* hashOid);

namespace Trovane {
namespace ASN1 {
// Always the otherHash form, the algorithm identifier without parameters.
COtherHash OtherHashFromBlob(const Trovane::CBlob& data, const std::string& hashOid);
// The hash of data under the hash algorithm hashOid; a bad OID is E_INVALIDARG.
Trovane::CBlob CalculateHash(const Trovane::CBlob& data, const std::string& hashOid);
}  // namespace ASN1
}  // namespace Trovane

// A collection handed from one sink to another of the same family.
class CValidationDataPoolToken : public CEvidencePoolToken {
public:
    explicit CValidationDataPoolToken(const CValidationData& data) : m_data(data) {}
    const CValidationData& data() const { return m_data; }

private:
    CValidationData m_data;
};

// Forwards the element notifications and the evidence to an implementation sink, owned or not.
class CEvidenceSinkProxy : public IEvidenceSink {
public:
    // Owning; a null sink raises E_INVALIDARG.
    explicit CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink> sink);
    CEvidenceSinkProxy(const CEvidenceSinkProxy&) = delete;
    CEvidenceSinkProxy& operator=(const CEvidenceSinkProxy&) = delete;
    ~CEvidenceSinkProxy() override;

    CEvidenceSinkProxy* clone() const override;
    HRESULT firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, unsigned int ei,
                         unsigned int ci) override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, unsigned int ei,
                          unsigned int ci) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT* e, unsigned int ei, unsigned int ci) override;
    HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse& response,
                               const CERT_CONTEXT* certificate) override;
    HRESULT appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* certificate) override;
    std::unique_ptr<CEvidencePoolToken> extractEvidencePool() override;
    void appendEvidencePool(std::unique_ptr<CEvidencePoolToken> pool) override;
    IEvidenceSink* create() override;

protected:
    // Non-owning proxy over sink.
    explicit CEvidenceSinkProxy(IEvidenceSink* sink) : m_sink(sink), m_owner(false) {}

    IEvidenceSink* m_sink;
    bool m_owner;
};

class CInitialEvidenceImpl;

// The collecting sink of the initial validation. The object the caller makes owns the
// collection; its clones are views of it, so evidence appended anywhere in a process lands here.
// Every CRL appended also goes to crlStore, every OCSP response to the caller's list.
class CInitialEvidence : public CEvidenceSinkProxy {
public:
    CInitialEvidence(const char* hashOid, ATL2::CCertStore crlStore,
                     std::list<Trovane::PKI::OCSP::Client::CResponse>& ocspResponses);
    // The same; with a null list the responses are only collected, not listed for the caller.
    CInitialEvidence(const char* hashOid, ATL2::CCertStore crlStore,
                     std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses);
    CInitialEvidence* clone() const override;
    IEvidenceSink* create() override;

    // The collection.
    const CValidationData& data() const;

private:
    explicit CInitialEvidence(CInitialEvidenceImpl* view, const std::string& hashOid);

    CInitialEvidenceImpl* m_impl;
    std::string m_hashOid;
};

class CInitialEvidenceImpl : public IEvidenceSink {
public:
    CInitialEvidenceImpl(const char* hashOid, ATL2::CCertStore crlStore,
                         std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses);

    // Lives only behind a proxy: refused with E_UNEXPECTED.
    CInitialEvidenceImpl* clone() const override;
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
    CInitialEvidenceImpl* create() override;

    const CValidationData& data() const { return m_data; }

private:
    HRESULT addElement(CERT_CHAIN_ELEMENT* e);

    CValidationData m_data;
    ATL2::CCertStore m_crlStore;
    std::list<Trovane::PKI::OCSP::Client::CResponse>* m_ocspResponses;
};

// Collects nothing and accepts everything.
class CEvidenceSinkNull : public IEvidenceSink {
public:
    CEvidenceSinkNull* clone() const override { return new CEvidenceSinkNull; }
    HRESULT firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                         unsigned int) override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                          unsigned int) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int) override;
    HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                               const CERT_CONTEXT*) override;
    HRESULT appendCrl(ATL2::CCRLContext&, const CERT_CONTEXT*) override;
    std::unique_ptr<CEvidencePoolToken> extractEvidencePool() override;
    void appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) override;
    CEvidenceSinkNull* create() override { return new CEvidenceSinkNull; }
};

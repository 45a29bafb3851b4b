// The OCSP request: its single requests, the optional requestor name, extensions and signature.
#pragma once

#include <list>
#include <memory>

#include "asn1/extension.h"
#include "ocsp/msg/req_cert.h"
#include "ocsp/private.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

// Models an OCSP request as values that can be copied, encoded, decoded, signed and verified. A
// request message takes a whole list of single requests, each built around one CReqCert with
// extensions of its own, and hands that list back read-only. Both classes keep their state in an
// Impl that is only declared here, and the friend declaration lets the message reach into that of
// a single request.
class CSingleRequest {
public:
    CSingleRequest();
    explicit CSingleRequest(const CReqCert& reqCert);
    CSingleRequest(const CSingleRequest& other);
    CSingleRequest& operator=(const CSingleRequest& other);
    // Declared here and defined where Impl is complete, because unique_ptr cannot delete an
    // incomplete type.
    ~CSingleRequest();

    const CReqCert& get_reqCert() const;
    const Trovane::ASN1::CExtensions* get_singleRequestExtensions() const;
    void put_singleRequestExtensions(const Trovane::ASN1::CExtensions* extensions);

private:
    friend class CRequestMessage;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// std::list has no virtual destructor, so an object of this type must not be deleted through a
// pointer to its base.
class CSingleRequestList : public std::list<CSingleRequest> {
public:
    using std::list<CSingleRequest>::list;
    CSingleRequestList() = default;
};

class CRequestMessage {
public:
    CRequestMessage();
    CRequestMessage(const CRequestMessage& other);
    CRequestMessage& operator=(const CRequestMessage& other);
    ~CRequestMessage();

    int get_version() const;
    const CSingleRequestList& get_requestList() const;
    const Trovane::CBlob* get_requestorName() const;
    const Trovane::ASN1::CExtensions* get_requestExtensions() const;
    const CAlgorithmIdentifierEx* get_signatureAlgorithm() const;
    const Trovane::CBlob* get_signature() const;
    const Trovane::CBlobList* get_signatureCerts() const;

    void put_requestList(const CSingleRequestList& list);
    void put_requestorName(const Trovane::CBlob* name);
    void put_requestExtensions(const Trovane::ASN1::CExtensions* extensions);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
    void sign(HCRYPTPROV hProv, DWORD dwKeySpec, const CAlgorithmIdentifierEx& signatureAlgorithm,
              const Trovane::CBlobList* certs);
    bool verify(const Trovane::CBlob& signerCertificate) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// The system's ReqCert choice of an OCSP request: a CertID, a full certificate or a
// CertIdWithSignature.
#pragma once

#include <memory>

#include "ocsp/msg/cert_id.h"
#include "ocsp/private.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

// Holds exactly one of the three ways to name a certificate, behind a polymorphic Impl. A caller
// finds out which by testing the getters for null; get_fullCert and get_fullCertType go together.
// The put_ methods replace the held object, which ends the life of pointers returned earlier. The
// free functions below convert between this class and the generated structures. CRequestMessage
// also looks at get_certID to pick the request version.
class CReqCert {
public:
    enum fullCertificateType : uint32_t { certificate = 0, attributeCertificate = 1 };

    // The getters return null by default, so a derived class overrides just those for the data it
    // has.
    class Impl {
    public:
        // Virtual because m_impl deletes the derived objects through this base.
        virtual ~Impl() = default;
        virtual const CCertID* get_certID() const { return nullptr; }
        virtual const Trovane::CBlob* get_fullCert() const { return nullptr; }
        virtual const fullCertificateType* get_fullCertType() const { return nullptr; }
        virtual const CCertIdWithSignature* get_certIdWithSignature() const { return nullptr; }
        // Returns a new object that the caller owns; CReqCert puts it straight into m_impl.
        virtual Impl* clone() const = 0;
    };

    CReqCert();
    explicit CReqCert(const CCertID& certID);
    CReqCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate);
    explicit CReqCert(const CCertIdWithSignature& id);
    CReqCert(const CReqCert& other);
    CReqCert& operator=(const CReqCert& other);
    ~CReqCert();

    const CCertID* get_certID() const { return m_impl->get_certID(); }
    const Trovane::CBlob* get_fullCert() const { return m_impl->get_fullCert(); }
    const fullCertificateType* get_fullCertType() const { return m_impl->get_fullCertType(); }
    const CCertIdWithSignature* get_certIdWithSignature() const {
        return m_impl->get_certIdWithSignature();
    }
    void put_certID(const CCertID& certID);
    void put_fullCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate);
    void put_certIdWithSignature(const CCertIdWithSignature& id);

private:
    std::unique_ptr<Impl> m_impl;
};

void ASN1T_ReqCert_set(ASN1CTXT* ctxt, asn1data::ASN1T_ReqCert& out, const CReqCert& in);
void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert& in, CReqCert& out);
void ASN1T_FullCertificate_set(ASN1CTXT* ctxt, asn1data::ASN1T_FullCertificate& out,
                               CReqCert::fullCertificateType type, const Trovane::CBlob& in);
void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate& in, CReqCert& out);

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// The ReqCert choice and its coding.
#include "ocsp/msg/req_cert.h"

#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CReqCert -------------------------------------------------------------------------------

namespace {

// Implements the choice as one small class per alternative, each overriding only the getters of
// its own data, so a non-null getter tells which alternative is held. CReqCert owns one such
// object and swaps the whole object when a put_ method changes the alternative. For encoding,
// ASN1T_ReqCert_set asks the getters in turn and fills the matching branch of the generated union.
// For decoding, ASN1T_ReqCert_get reads the union's tag and calls the matching put_ method.
class Impl_CertID : public CReqCert::Impl {
public:
    explicit Impl_CertID(const CCertID& id) : m_id(id) {}
    const CCertID* get_certID() const override { return &m_id; }
    Impl* clone() const override { return new Impl_CertID(*this); }

private:
    CCertID m_id;
};

// Overrides both full-certificate getters together; ASN1T_ReqCert_set relies on that when it
// dereferences the type after testing only the certificate.
class Impl_FullCertificate : public CReqCert::Impl {
public:
    Impl_FullCertificate(CReqCert::fullCertificateType type, const Trovane::CBlob& cert)
        : m_cert(cert), m_type(type) {}
    const Trovane::CBlob* get_fullCert() const override { return &m_cert; }
    const CReqCert::fullCertificateType* get_fullCertType() const override { return &m_type; }
    Impl* clone() const override { return new Impl_FullCertificate(*this); }

private:
    Trovane::CBlob m_cert;
    CReqCert::fullCertificateType m_type;
};

class Impl_CertIdWithSignature : public CReqCert::Impl {
public:
    explicit Impl_CertIdWithSignature(const CCertIdWithSignature& id) : m_id(id) {}
    const CCertIdWithSignature* get_certIdWithSignature() const override { return &m_id; }
    Impl* clone() const override { return new Impl_CertIdWithSignature(*this); }

private:
    CCertIdWithSignature m_id;
};

}  // namespace

// A default object is a certID choice with an empty CCertID, not an object without a choice, so
// m_impl can be used without a null test.
CReqCert::CReqCert() : m_impl(new Impl_CertID(CCertID())) {}
CReqCert::CReqCert(const CCertID& certID) : m_impl(new Impl_CertID(certID)) {}
CReqCert::CReqCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate)
    : m_impl(new Impl_FullCertificate(type, encodedCertificate)) {}
CReqCert::CReqCert(const CCertIdWithSignature& id) : m_impl(new Impl_CertIdWithSignature(id)) {}
// clone copies the object as its real class; the base type alone does not show which alternative
// other holds.
CReqCert::CReqCert(const CReqCert& other) : m_impl(other.m_impl->clone()) {}
CReqCert::~CReqCert() = default;

CReqCert& CReqCert::operator=(const CReqCert& other) {
    if (this != &other) {
        // The clone exists before the old object is deleted, so if cloning throws the old choice
        // stays.
        m_impl.reset(other.m_impl->clone());
    }
    return *this;
}

void CReqCert::put_certID(const CCertID& certID) {
    // The new object is built before reset deletes the old one, so certID may be a reference
    // obtained from this object's own get_certID. The other two put_ methods work in the same
    // order.
    m_impl.reset(new Impl_CertID(certID));
}

void CReqCert::put_fullCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate) {
    m_impl.reset(new Impl_FullCertificate(type, encodedCertificate));
}

void CReqCert::put_certIdWithSignature(const CCertIdWithSignature& id) {
    m_impl.reset(new Impl_CertIdWithSignature(id));
}

void ASN1T_FullCertificate_set(ASN1CTXT* ctxt, asn1data::ASN1T_FullCertificate& out,
                               CReqCert::fullCertificateType type, const Trovane::CBlob& in) {
    asn1data::ASN1T_FullCertificate v{};
    // Marks that no alternative is chosen yet; it stays so when type is neither of the two
    // enumerators.
    v.t = -1;
    if (type == CReqCert::certificate) {
        v.t = asn1data::T_FullCertificate_certificate;
        v.u.certificate = alloc<asn1data::ASN1T_Certificate>(ctxt);
        ASN1T_Certificate_traits::set(ctxt, *v.u.certificate, in);
    } else if (type == CReqCert::attributeCertificate) {
        v.t = asn1data::T_FullCertificate_attributeCertificate;
        v.u.attributeCertificate = alloc<asn1data::ASN1T_AttributeCertificate>(ctxt);
        // An attribute certificate travels as an open type, that is, as encoded bytes, while a
        // certificate goes through its own structure.
        ASN1TOpenType_traits::set(ctxt, *v.u.attributeCertificate, in);
    }
    out = v;
}

// Calls put_fullCert only after the bytes have been read, so out keeps its earlier choice if the
// conversion throws. An unknown tag, or a known one with a null pointer, raises kHrCoding.
void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate& in, CReqCert& out) {
    Trovane::CBlob der;
    if (in.t == asn1data::T_FullCertificate_certificate && in.u.certificate != nullptr) {
        ASN1T_Certificate_traits::get(*in.u.certificate, der);
        out.put_fullCert(CReqCert::certificate, der);
    } else if (in.t == asn1data::T_FullCertificate_attributeCertificate &&
               in.u.attributeCertificate != nullptr) {
        ASN1TOpenType_traits::get(*in.u.attributeCertificate, der);
        out.put_fullCert(CReqCert::attributeCertificate, der);
    } else {
        ATL::AtlThrow(kHrCoding);
    }
}

void ASN1T_ReqCert_set(ASN1CTXT* ctxt, asn1data::ASN1T_ReqCert& out, const CReqCert& in) {
    asn1data::ASN1T_ReqCert v{};
    v.t = -1;
    // At most one of the three getters is non-null, so the order of the tests does not affect the
    // result.
    if (const CCertID* id = in.get_certID()) {
        v.t = asn1data::T_ReqCert_certID;
        v.u.certID = alloc<asn1data::ASN1T_CertID>(ctxt);
        ASN1T_CertID_traits::set(ctxt, *v.u.certID, *id);
    } else if (const Trovane::CBlob* cert = in.get_fullCert()) {
        v.t = asn1data::T_ReqCert_fullCertificate;
        v.u.fullCertificate = alloc<asn1data::ASN1T_FullCertificate>(ctxt);
        ASN1T_FullCertificate_set(ctxt, *v.u.fullCertificate, *in.get_fullCertType(), *cert);
    } else if (const CCertIdWithSignature* ws = in.get_certIdWithSignature()) {
        v.t = asn1data::T_ReqCert_certIdWithSignature;
        v.u.certIdWithSignature = alloc<asn1data::ASN1T_CertIdWithSignature>(ctxt);
        ASN1T_CertIdWithSignature_set(ctxt, *v.u.certIdWithSignature, *ws);
    }
    // Copies the structure but not what its pointers refer to; those parts were allocated with
    // ctxt, which has to live as long as out is used.
    out = v;
}

void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert& in, CReqCert& out) {
    // The tag is tested before the union member is read, because the members share storage and
    // only the tagged one is meaningful.
    if (in.t == asn1data::T_ReqCert_certID && in.u.certID != nullptr) {
        CCertID id;
        ASN1T_CertID_traits::get(*in.u.certID, id);
        out.put_certID(id);
    } else if (in.t == asn1data::T_ReqCert_fullCertificate && in.u.fullCertificate != nullptr) {
        ASN1T_FullCertificate_get(*in.u.fullCertificate, out);
    } else if (in.t == asn1data::T_ReqCert_certIdWithSignature &&
               in.u.certIdWithSignature != nullptr) {
        // Decoded into a local first, so out changes only once the whole identifier has been read.
        CCertIdWithSignature id;
        ASN1T_CertIdWithSignature_get(*in.u.certIdWithSignature, id);
        out.put_certIdWithSignature(id);
    }
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// The ResponderID of an OCSP response: the responder's name or the hash of its key.
#pragma once

#include "asn1/asn1_bridge.h"
#include "asn1data/ocsp.h"
#include "capi/wincrypt.h"
#include "ocsp/private.h"
#include "util/blob.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

class CResponderID {
public:
    enum Type : uint32_t { byName = 0, byKey = 1 };

    CResponderID() = default;
    CResponderID(Type type, const Trovane::CBlob& value) : m_type(type), m_value(value) {}

    // The id of a certificate: its subject Name as encoded (byName) or the SHA-1 of its
    // subjectPublicKey bits (byKey).
    static CResponderID fromCert(Type type, const Trovane::CBlob& encodedCertificate);
    static CResponderID fromCert(Type type, PCCERT_CONTEXT cert);

    Type get_type() const { return m_type; }
    const Trovane::CBlob& get_value() const { return m_value; }
    void put_value(Type type, const Trovane::CBlob& value) {
        m_type = type;
        m_value = value;
    }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Type m_type = byName;
    Trovane::CBlob m_value;
};

bool operator==(const CResponderID& a, const CResponderID& b);
bool operator!=(const CResponderID& a, const CResponderID& b);

struct ASN1T_ResponderID_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_ResponderID, asn1data::ASN1C_ResponderID> {
    typedef asn1data::ASN1T_ResponderID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CResponderID& in);
    static void get(const ASN1_T& in, CResponderID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

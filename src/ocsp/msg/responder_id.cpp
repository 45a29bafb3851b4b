// ResponderID, its comparison and its coding.
#include "ocsp/msg/responder_id.h"

#include "asn1/name.h"
#include "ocsp/msg/cert_id.h"
#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CResponderID ---------------------------------------------------------------------------

CResponderID CResponderID::fromCert(Type type, const Trovane::CBlob& encodedCertificate) {
    Trovane::cert_ptr cert = certOf(encodedCertificate);
    // The cast picks the overload for contexts; cert owns the context and keeps it alive until
    // that call has returned.
    return fromCert(type, static_cast<PCCERT_CONTEXT>(cert.get()));
}

CResponderID CResponderID::fromCert(Type type, PCCERT_CONTEXT cert) {
    // A name is taken straight from the certificate, so this branch returns before any provider is
    // needed.
    if (type == byName) {
        return CResponderID(byName, bytesOf(cert->pCertInfo->Subject));
    }
    // The enum is backed by uint32_t and can hold values other than its two enumerators; those are
    // refused here, before a provider is acquired.
    if (type != byKey) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Prov prov;
    // Hashing uses no stored private key, so a verify-only context is enough. The SHA-1 below runs
    // in this provider, which means byKey fails where this provider type is not available while
    // byName still works.
    if (!CryptAcquireContextA(prov.put(), nullptr, nullptr, PROV_GOST_2001_DH,
                              CRYPT_VERIFYCONTEXT)) {
        raiseLastError();
    }
    // The blob holds the content of the BIT STRING without its tag, length and unused-bits octet,
    // so none of these enter the hash.
    const CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return CResponderID(
        byKey, MakeHash(prov.get(), CALG_SHA1, Trovane::CBlob(key.pbData, key.cbData), nullptr));
}

Trovane::CBlob CResponderID::encode() const {
    return asn1Encode<ASN1T_ResponderID_traits>(*this);
}

void CResponderID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_ResponderID_traits>(encoded, *this);
}

bool operator==(const CResponderID& a, const CResponderID& b) {
    // Ids of different kinds are unequal even if both were made from the same certificate.
    if (a.get_type() != b.get_type()) {
        return false;
    }
    if (a.get_type() == CResponderID::byKey) {
        return a.get_value() == b.get_value();
    }
    const Trovane::CBlob& x = a.get_value();
    const Trovane::CBlob& y = b.get_value();
    // The platform's blobs take non-const pointers, hence the casts; the comparison only reads the
    // bytes. dword raises for a length above UINT_MAX, so comparing names can throw.
    CERT_NAME_BLOB nx{dword(x.cbData()), const_cast<BYTE*>(x.pbData())};
    CERT_NAME_BLOB ny{dword(y.cbData()), const_cast<BYTE*>(y.pbData())};
    return CertCompareCertificateName(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &nx, &ny) != FALSE;
}

bool operator!=(const CResponderID& a, const CResponderID& b) {
    return !(a == b);
}

void ASN1T_ResponderID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CResponderID& in) {
    // Filled locally and assigned to out at the end, so an exception on the way leaves out as it
    // was.
    ASN1_T v{};
    if (in.get_type() == CResponderID::byName) {
        v.t = asn1data::T_ResponderID_byName;
        v.u.byName = alloc<asn1data::ASN1T_Name>(ctxt);
        ASN1T_Name_traits::set(ctxt, *v.u.byName, in.get_value());
    } else if (in.get_type() == CResponderID::byKey) {
        v.t = asn1data::T_ResponderID_byKey;
        v.u.byKey = alloc<ASN1TDynOctStr>(ctxt);
        *v.u.byKey = octetsIn(ctxt, in.get_value());
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
    out = v;
}

void ASN1T_ResponderID_traits::get(const ASN1_T& in, CResponderID& out) {
    // Both the choice tag and its pointer must be present; a known tag with a null pointer ends in
    // E_INVALIDARG, as an unknown tag does.
    if (in.t == asn1data::T_ResponderID_byName && in.u.byName != nullptr) {
        Trovane::CBlob name;
        ASN1T_Name_traits::get(*in.u.byName, name);
        out.put_value(CResponderID::byName, name);
    } else if (in.t == asn1data::T_ResponderID_byKey && in.u.byKey != nullptr) {
        out.put_value(CResponderID::byKey, octets(*in.u.byKey));
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void ASN1T_ResponderID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ResponderID(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

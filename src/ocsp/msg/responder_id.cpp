// ResponderID, its comparison and its coding.
#include "ocsp/msg/responder_id.h"

#include <algorithm>

#include "asn1/name.h"
#include "asn1rt/received.h"
#include "ocsp/msg/cert_id.h"
#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CReceivedResponderNames ----------------------------------------------------------------

namespace {

thread_local CReceivedResponderNames* t_receivedNames = nullptr;

constexpr size_t kLookAhead = 4;

// The Name of a ResponderID by name as received: a [1] holding exactly one SEQUENCE.
bool NameOfResponderId(const unsigned char* p, size_t n, const unsigned char*& name,
                       size_t& length) {
    ASN1TagInfo outer{}, inner{};
    if (rtReadTLV(p, n, &outer) != 0 || outer.indefinite ||
        outer.tagClass != V_ASN1_CONTEXT_SPECIFIC || outer.tag != 1 || outer.totalLength != n ||
        rtReadTLV(p + outer.headerLength, outer.contentLength, &inner) != 0 ||
        inner.tagClass != V_ASN1_UNIVERSAL || inner.tag != V_ASN1_SEQUENCE ||
        inner.totalLength != outer.contentLength) {
        return false;
    }
    name = p + outer.headerLength;
    length = outer.contentLength;
    return true;
}

}  // namespace

CReceivedResponderNames::CReceivedResponderNames(const Trovane::CBlob& encoded)
    : m_encoded(encoded),
      m_read(asn1data::ResponderID_it(), encoded.pbData(), encoded.cbData()),
      m_outer(t_receivedNames) {
    t_receivedNames = this;
}

CReceivedResponderNames::~CReceivedResponderNames() {
    t_receivedNames = m_outer;
}

Trovane::CBlob CReceivedResponderNames::find(const asn1data::ASN1T_Name& name) {
    if (t_receivedNames == nullptr) {
        return Trovane::CBlob();
    }
    // The runtime notes the ResponderIDs in the order it reads them, and they are converted in
    // that order: the next few are all that is looked at. Only a name that is the DER of its
    // decoding is taken as received.
    CReceivedResponderNames& r = *t_receivedNames;
    const auto& read = r.m_read.values();
    const size_t end = std::min(read.size(), r.m_next + kLookAhead);
    size_t next = r.m_next;
    for (size_t i = r.m_next; i < end; ++i) {
        const unsigned char* p = nullptr;
        size_t n = 0;
        const bool byName =
            NameOfResponderId(r.m_encoded.pbData() + read[i].first, read[i].second, p, n);
        if (byName && asn1rt::isDerOf(name, p, n)) {
            r.m_next = i + 1;
            return Trovane::CBlob(p, n);
        }
        if (i == next) {
            next = i + 1;  // a key, or this name's own reading in a form encoded again
        }
    }
    r.m_next = next;
    return Trovane::CBlob();
}

// ---- CResponderID ---------------------------------------------------------------------------

CResponderID CResponderID::fromCert(Type type, const Trovane::CBlob& encodedCertificate) {
    Trovane::cert_ptr cert = certOf(encodedCertificate);
    return fromCert(type, static_cast<PCCERT_CONTEXT>(cert.get()));
}

CResponderID CResponderID::fromCert(Type type, PCCERT_CONTEXT cert) {
    if (type == byName) {
        return CResponderID(byName, bytesOf(cert->pCertInfo->Subject));
    }
    if (type != byKey) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Prov prov;
    if (!CryptAcquireContextA(prov.put(), nullptr, nullptr, PROV_GOST_2001_DH,
                              CRYPT_VERIFYCONTEXT)) {
        raiseLastError();
    }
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
    if (a.get_type() != b.get_type()) {
        return false;
    }
    if (a.get_type() == CResponderID::byKey) {
        return a.get_value() == b.get_value();
    }
    const Trovane::CBlob& x = a.get_value();
    const Trovane::CBlob& y = b.get_value();
    CERT_NAME_BLOB nx{dword(x.cbData()), const_cast<BYTE*>(x.pbData())};
    CERT_NAME_BLOB ny{dword(y.cbData()), const_cast<BYTE*>(y.pbData())};
    return CertCompareCertificateName(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &nx, &ny) != FALSE;
}

bool operator!=(const CResponderID& a, const CResponderID& b) {
    return !(a == b);
}

void ASN1T_ResponderID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CResponderID& in) {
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
    if (in.t == asn1data::T_ResponderID_byName && in.u.byName != nullptr) {
        Trovane::CBlob name = CReceivedResponderNames::find(*in.u.byName);
        if (name.empty()) {
            ASN1T_Name_traits::get(*in.u.byName, name);
        }
        out.put_value(CResponderID::byName, name);
    } else if (in.t == asn1data::T_ResponderID_byKey && in.u.byKey != nullptr) {
        out.put_value(CResponderID::byKey, octets(*in.u.byKey));
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void ASN1T_ResponderID_traits::get(const ASN1_T& in, const Trovane::CBlob& received,
                                   CResponderID& out) {
    ASN1TagInfo outer{}, name{};
    if (in.t == asn1data::T_ResponderID_byName && in.u.byName != nullptr && !received.empty() &&
        rtReadTLV(received.pbData(), received.cbData(), &outer) == 0 && !outer.indefinite &&
        outer.tagClass == V_ASN1_CONTEXT_SPECIFIC && outer.tag == 1 &&
        outer.totalLength == received.cbData()) {
        const unsigned char* content = received.pbData() + outer.headerLength;
        if (rtReadTLV(content, outer.contentLength, &name) == 0 &&
            name.totalLength == outer.contentLength &&
            asn1rt::isDerOf(*in.u.byName, content, outer.contentLength)) {
            out.put_value(CResponderID::byName, Trovane::CBlob(content, outer.contentLength));
            return;
        }
    }
    get(in, out);
}

void ASN1T_ResponderID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ResponderID(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

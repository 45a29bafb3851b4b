// BasicOCSPResponse: SingleResponse, ResponseData and the signature over it.
#include "ocsp/msg/basic_response.h"

#include "common/win32_shims.h"
#include "ocsp/msg/inner_element.h"
#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CClockPrecision ------------------------------------------------------------------------

void CClockPrecision::put_clockPrecisionDigits(int digits) {
    // The cast turns a negative count into a huge unsigned one, so a single test rejects
    // everything outside 0 to 6, before m_unit is touched.
    unsigned d = (unsigned)digits;
    if (d >= 7) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    uint32_t unit = 1;
    // Multiplies once for each digit dropped, giving the unit in microseconds: 6 digits leave 1, 3
    // digits give 1000, and 0 digits give 1000000, the value isSecondPrecision looks for.
    for (unsigned i = d; i < 6; ++i) {
        unit *= 10;
    }
    m_unit = unit;
}

// Splits the time into whole seconds and a fraction in microseconds, then brings the fraction down
// to a multiple of m_unit. With a unit of 1000, a fraction of 123456 loses 456 and becomes 123000.
Trovane::CDateTime CClockPrecision::truncateDigits(const Trovane::CDateTime& time) const {
    int64_t us = (int64_t)time.millisecond() * 1000 + time.microsecond();
    Trovane::CDateTime whole = time - Trovane::CDateTimeSpan::FromMicroseconds(us);
    if (m_unit != 1000000) {
        return whole + Trovane::CDateTimeSpan::FromMicroseconds(us - us % m_unit);
    }
    // Whole-second precision rounds instead of cutting: a fraction of 500000 stays in its second,
    // while 500001 moves to the next one.
    return us >= 500001 ? whole + Trovane::CDateTimeSpan::OneSecond() : whole;
}

// ---- CSingleResponse ------------------------------------------------------------------------

struct CSingleResponse::Impl {
    // CReqCert is given a form and an empty value here so that a default-constructed response has
    // something to hold until a real identifier is assigned.
    CReqCert reqCert{CReqCert::certificate, Trovane::CBlob()};
    CCertStatus certStatus;
    Trovane::CDateTime thisUpdate;
    std::unique_ptr<Trovane::CDateTime> nextUpdate;
    std::unique_ptr<CExtensions> extensions;

    Impl() = default;
    // The optional fields are held by unique_ptr, which cannot be copied, so each is duplicated by
    // hand. A field added to Impl must be added here as well, or copies silently lose it.
    Impl(const Impl& o) : reqCert(o.reqCert), certStatus(o.certStatus), thisUpdate(o.thisUpdate) {
        copy_to_auto_ptr(nextUpdate, o.nextUpdate.get());
        copy_to_auto_ptr(extensions, o.extensions.get());
    }
};

CSingleResponse::CSingleResponse() : m_impl(new Impl) {}

CSingleResponse::CSingleResponse(const CReqCert& reqCert, const CCertStatus& certStatus,
                                 const Trovane::CDateTime& thisUpdate)
    : m_impl(new Impl) {
    m_impl->reqCert = reqCert;
    m_impl->certStatus = certStatus;
    m_impl->thisUpdate = thisUpdate;
}

CSingleResponse::CSingleResponse(const CSingleResponse& other) : m_impl(new Impl(*other.m_impl)) {}
CSingleResponse::~CSingleResponse() = default;

CSingleResponse& CSingleResponse::operator=(const CSingleResponse& other) {
    if (this != &other) {
        // The copy is finished before reset drops the old Impl, so a throw while copying leaves
        // this object unchanged.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

// The getters return references and pointers into Impl. They stay valid only until this object is
// assigned to or destroyed, since assignment replaces the whole Impl.
const CReqCert& CSingleResponse::get_reqCert() const {
    return m_impl->reqCert;
}
const CCertStatus& CSingleResponse::get_certStatus() const {
    return m_impl->certStatus;
}
const Trovane::CDateTime& CSingleResponse::get_thisUpdate() const {
    return m_impl->thisUpdate;
}
// Null means the response carries no nextUpdate; callers must test for it before use.
const Trovane::CDateTime* CSingleResponse::get_nextUpdate() const {
    return m_impl->nextUpdate.get();
}
const CExtensions* CSingleResponse::get_singleExtensions() const {
    return m_impl->extensions.get();
}
void CSingleResponse::put_nextUpdate(const Trovane::CDateTime* nextUpdate) {
    copy_to_auto_ptr(m_impl->nextUpdate, nextUpdate);
}
void CSingleResponse::put_singleExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->extensions, extensions);
}

// ---- CBasicResponse -------------------------------------------------------------------------

struct CBasicResponse::Impl {
    int version = 0;
    Trovane::CDateTime producedAt;
    CResponderID responderID;
    std::unique_ptr<CAlgorithmIdentifierEx> signatureAlgorithm;
    std::unique_ptr<Trovane::CBlob> signature;
    CSingleResponseList responses;
    std::unique_ptr<Trovane::CBlobList> certs;
    std::unique_ptr<CExtensions> responseExtensions;
    // Empty for a response built here. When filled by read, it holds the encoded ResponseData, and
    // verifyUnder prefers it to encoding the fields again.
    Trovane::CBlob tbs;  // as received
    CClockPrecision precision;

    Impl() = default;
    // tbs is left out on purpose, so a copy that is then changed is verified by its own fields and
    // not by the octets of its source.
    Impl(const Impl& o)
        : version(o.version),
          producedAt(o.producedAt),
          responderID(o.responderID),
          responses(o.responses),
          precision(o.precision) {
        copy_to_auto_ptr(signatureAlgorithm, o.signatureAlgorithm.get());
        copy_to_auto_ptr(signature, o.signature.get());
        copy_to_auto_ptr(certs, o.certs.get());
        copy_to_auto_ptr(responseExtensions, o.responseExtensions.get());
    }

    // The rounded value and the flag come from the same precision, so the text written always
    // agrees with the rounding. Each time in the response data passes through here.
    const char* time(ASN1CTXT* ctxt, const Trovane::CDateTime& t) const {
        return DateToASN1GeneralizedTime(ctxt, precision.truncateDigits(t),
                                         precision.isSecondPrecision());
    }
    void fillData(ASN1CTXT* ctxt, asn1data::ASN1T_ResponseData& out) const;
    Trovane::CBlob encodeData() const;
};

// Builds the ASN.1 form of the response data in ctxt, whose memory must outlive the use of out.
// Both encodeData and encode rely on it, so the data that is signed and the data that is sent are
// built in the same way. The result is assigned to out at the end, and a throw leaves out as it
// was.
void CBasicResponse::Impl::fillData(ASN1CTXT* ctxt, asn1data::ASN1T_ResponseData& out) const {
    asn1data::ASN1T_ResponseData d{};
    d.version = version;
    ASN1T_ResponderID_traits::set(ctxt, d.responderID, responderID);
    d.producedAt = time(ctxt, producedAt);
    checkCoding(rtSeqOfInit(ctxt, &d.responses));
    for (const CSingleResponse& s : responses) {
        auto* r = rtSeqOfAppendNew<asn1data::ASN1T_SingleResponse>(ctxt, &d.responses);
        if (r == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        ASN1T_ReqCert_set(ctxt, r->certID, s.get_reqCert());
        ASN1T_CertStatus_traits::set(ctxt, r->certStatus, s.get_certStatus());
        r->thisUpdate = time(ctxt, s.get_thisUpdate());
        if (s.get_nextUpdate() != nullptr) {
            r->nextUpdate = time(ctxt, *s.get_nextUpdate());
        }
        const CExtensions* ext = s.get_singleExtensions();
        // Extensions is defined as a sequence of at least one element, so an empty list is left
        // out instead of being encoded as an empty sequence.
        if (ext != nullptr && !ext->empty()) {
            ASN1T_Extensions_traits::set(ctxt, r->singleExtensions, *ext);
        }
    }
    if (responseExtensions && !responseExtensions->empty()) {
        ASN1T_Extensions_traits::set(ctxt, d.responseExtensions, *responseExtensions);
    }
    out = d;
}

Trovane::CBlob CBasicResponse::Impl::encodeData() const {
    // Nothing is decoded with this buffer: it only lends its context as the memory for d, and so
    // has to live until the encoding below is done.
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_ResponseData d{};
    fillData(scratch.getCtxtPtr(), d);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_ResponseData(buf, d).encode();
    // A good result is the encoded length, so zero is treated as a failure along with the negative
    // error codes.
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

CBasicResponse::CBasicResponse() : m_impl(new Impl) {}

CBasicResponse::CBasicResponse(const Trovane::CDateTime& producedAt,
                               const CResponderID& responderID)
    : m_impl(new Impl) {
    m_impl->producedAt = producedAt;
    m_impl->responderID = responderID;
}

CBasicResponse::CBasicResponse(const CBasicResponse& other) : m_impl(new Impl(*other.m_impl)) {}
CBasicResponse::~CBasicResponse() = default;

CBasicResponse& CBasicResponse::operator=(const CBasicResponse& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

void CBasicResponse::assignRead(const CBasicResponse& read) {
    // Copying Impl drops tbs, so it is put back by hand. The new Impl replaces the old one last,
    // which keeps this object whole if a copy throws and makes it harmless to pass the object to
    // itself.
    std::unique_ptr<Impl> m(new Impl(*read.m_impl));
    m->tbs = read.m_impl->tbs;
    m_impl = std::move(m);
}

int CBasicResponse::get_version() const {
    return m_impl->version;
}
const Trovane::CDateTime& CBasicResponse::get_producedAt() const {
    return m_impl->producedAt;
}
const CResponderID& CBasicResponse::get_responderID() const {
    return m_impl->responderID;
}
const CSingleResponseList& CBasicResponse::get_responses() const {
    return m_impl->responses;
}
const CAlgorithmIdentifierEx* CBasicResponse::get_signatureAlgorithm() const {
    return m_impl->signatureAlgorithm.get();
}
const Trovane::CBlob* CBasicResponse::get_signature() const {
    return m_impl->signature.get();
}
const Trovane::CBlobList* CBasicResponse::get_certs() const {
    return m_impl->certs.get();
}
const CExtensions* CBasicResponse::get_responseExtensions() const {
    return m_impl->responseExtensions.get();
}

void CBasicResponse::put_responses(const CSingleResponseList& responses) {
    // The version follows from the entries: 0 while each is identified by a CertID, 1 as soon as
    // one uses another form. Three entries of which only the second lacks a CertID give 1; an
    // empty list gives 0.
    int version = 0;
    for (const CSingleResponse& s : responses) {
        if (s.get_reqCert().get_certID() == nullptr) {
            version = 1;
        }
    }
    m_impl->responses = responses;
    m_impl->version = version;
}

void CBasicResponse::put_certs(const Trovane::CBlobList* certs) {
    copy_to_auto_ptr(m_impl->certs, certs);
}

void CBasicResponse::put_responseExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->responseExtensions, extensions);
}

void CBasicResponse::put_clockPrecisionDigits(int digits) {
    // Affects only how times are written; the stored values keep their full precision. Set it
    // before sign, because a change afterwards alters the data that encode produces while the
    // signature stays the same.
    m_impl->precision.put_clockPrecisionDigits(digits);
}

// Needs a signature and its algorithm, from sign or from a decoded response, and throws E_FAIL
// otherwise. The response data is built from the fields, not taken from tbs, so any field changed
// after signing goes out under the old signature.
Trovane::CBlob CBasicResponse::encode() const {
    const Impl& m = *m_impl;
    if (!m.signature || !m.signatureAlgorithm) {
        ATL::AtlThrow(E_FAIL);
    }
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* ctxt = scratch.getCtxtPtr();
    asn1data::ASN1T_BasicOCSPResponse b{};
    m.fillData(ctxt, b.tbsResponseData);
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, b.signatureAlgorithm, *m.signatureAlgorithm);
    b.signature = bitsIn(ctxt, *m.signature);
    // The certificates are optional in the structure, so an empty list is omitted like a missing
    // one.
    if (m.certs && !m.certs->empty()) {
        ASN1T_CertificateSeqOfList_traits::set(ctxt, b.certs, *m.certs);
    }
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_BasicOCSPResponse(buf, b).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CBasicResponse::decode(const Trovane::CBlob& encoded) {
    if (encoded.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The decoded structure may point into memory owned by buf, so buf has to stay alive until
    // read has taken the values out.
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_BasicOCSPResponse b{};
    checkCoding(asn1data::ASN1C_BasicOCSPResponse(buf, b).decode());
    read(b, encoded);
}

void CBasicResponse::read(const asn1data::ASN1T_BasicOCSPResponse& b,
                          const Trovane::CBlob& encoded) {
    // Read everything into a new object first: a failed decode leaves this one as it was.
    std::unique_ptr<Impl> m(new Impl);
    // The precision is a setting of this object and not part of the encoding, so it is carried
    // over to the new Impl.
    m->precision = m_impl->precision;
    const asn1data::ASN1T_ResponseData& d = b.tbsResponseData;
    m->version = d.version;
    ASN1T_ResponderID_traits::get(d.responderID, m->responderID);
    if (d.producedAt == nullptr) {
        ATL::AtlThrow(kHrCoding);
    }
    m->producedAt = Trovane::CDateTime(d.producedAt);
    size_t n = rtSeqOfCount(d.responses);
    for (size_t i = 0; i < n; ++i) {
        const auto* r = rtSeqOfAt<asn1data::ASN1T_SingleResponse>(d.responses, i);
        // Both the element and its time are checked before use, since a date cannot be made from a
        // null string.
        if (r == nullptr || r->thisUpdate == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        CReqCert reqCert(CReqCert::certificate, Trovane::CBlob());
        ASN1T_ReqCert_get(r->certID, reqCert);
        CCertStatus status;
        ASN1T_CertStatus_traits::get(r->certStatus, status);
        // Made in its place in the list: a response is not copied once read.
        m->responses.emplace_back(reqCert, status, Trovane::CDateTime(r->thisUpdate));
        CSingleResponse& single = m->responses.back();
        // An empty string counts as absent, just as null does, so get_nextUpdate returns null in
        // both cases.
        if (r->nextUpdate != nullptr && r->nextUpdate[0] != '\0') {
            Trovane::CDateTime next(r->nextUpdate);
            single.put_nextUpdate(&next);
        }
        if (r->singleExtensions != nullptr) {
            CExtensions ext;
            ASN1T_Extensions_traits::get(r->singleExtensions, ext);
            single.put_singleExtensions(&ext);
        }
    }
    if (d.responseExtensions != nullptr) {
        auto ext = std::make_unique<CExtensions>();
        ASN1T_Extensions_traits::get(d.responseExtensions, *ext);
        m->responseExtensions = std::move(ext);
    }
    CAlgorithmIdentifier alg;
    ASN1T_AlgorithmIdentifier_traits::get(b.signatureAlgorithm, alg);
    m->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(alg));
    {
        // Looked up here, before the response read is shared between threads (its id is kept
        // on first use); what the look-up leaves as last error is not this reading's.
        const DWORD lastError = GetLastError();
        m->signatureAlgorithm->get_algId();
        SetLastError(lastError);
    }
    m->signature.reset(new Trovane::CBlob(bits(b.signature)));
    if (b.certs != nullptr) {
        auto certs = std::make_unique<Trovane::CBlobList>();
        ASN1T_CertificateSeqOfList_traits::get(b.certs, *certs);
        m->certs = std::move(certs);
    }
    // Keeps the first element inside the outer sequence, the ResponseData, exactly as received.
    // The signature was made over those octets, and encoding the fields again might not reproduce
    // them.
    m->tbs = FirstInnerElement(encoded, true);
    // The only change to this object: every throw above happens before it. References obtained
    // earlier from the getters are no longer valid after this.
    m_impl = std::move(m);
}

// Signs the response data as the fields stand now, so the responses, extensions and precision have
// to be set first. Certificates lie outside the signed data and may be added later.
void CBasicResponse::sign(HCRYPTPROV hProv, DWORD dwKeySpec,
                          const CAlgorithmIdentifierEx& signatureAlgorithm) {
    Trovane::CBlob data = m_impl->encodeData();
    ALG_ID hashAlg = signatureAlgorithm.get_algId();
    Trovane::CBlob value = signData(hProv, dwKeySpec, hashAlg, data);
    // CryptoAPI produces signatures with the least significant byte first, while the BIT STRING in
    // the response carries the most significant byte first.
    value.reverse();
    // Stored only after signing has succeeded, so a throw above keeps the previous algorithm and
    // signature.
    m_impl->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(signatureAlgorithm));
    m_impl->signature.reset(new Trovane::CBlob(value));
}

// One body for both forms of certificate, encoded or already read; the type passed on selects the
// matching verifyData. A response without a signature throws E_FAIL, so false is left to mean that
// a check was made and failed.
template <class Certificate>
bool CBasicResponse::verifyUnder(const Certificate& certificate) const {
    if (!m_impl->signature || !m_impl->signatureAlgorithm) {
        ATL::AtlThrow(E_FAIL);
    }
    // The bytes as received are checked in place; only a response built here is encoded.
    const Trovane::CBlob built = m_impl->tbs.empty() ? m_impl->encodeData() : Trovane::CBlob();
    // Both choices are existing objects, so the reference binds without copying the data. built
    // must stay in scope for as long as data is used.
    const Trovane::CBlob& data = m_impl->tbs.empty() ? built : m_impl->tbs;
    // On a copy of the algorithm: a response read once may be shared by threads, and the look-up
    // of an unknown algorithm's id writes.
    return verifyData(certificate, CAlgorithmIdentifierEx(*m_impl->signatureAlgorithm),
                      *m_impl->signature, data);
}

bool CBasicResponse::verify(const Trovane::CBlob& encodedCertificate) const {
    return verifyUnder(encodedCertificate);
}

bool CBasicResponse::verify(PCCERT_CONTEXT certificate) const {
    return verifyUnder(certificate);
}

// Decodes into memory owned by the local buf, then copies the value into ctxt so that it survives
// the return. out is written only once both steps have succeeded.
void ASN1T_BasicOCSPResponse_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    ASN1BERDecodeBuffer buf(in.pbData(), in.cbData());
    ASN1_T tmp{};
    checkCoding(asn1data::ASN1C_BasicOCSPResponse(buf, tmp).decode());
    ASN1_T v{};
    checkCoding(asn1data::asn1Copy_BasicOCSPResponse(ctxt, &tmp, &v));
    out = v;
}

void ASN1T_BasicOCSPResponse_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = asn1EncodeT<ASN1T_BasicOCSPResponse_traits>(in);
}

void ASN1T_BasicOCSPResponse_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_BasicOCSPResponse(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
